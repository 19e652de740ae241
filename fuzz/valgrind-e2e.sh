#!/usr/bin/env bash
# Runs the real program end to end under valgrind's memcheck, against the
# local HTTPS server of tests/e2e/run-case.sh: the worked example, and three
# runs that end in a failure after the client exists (a status 404, a page
# without the JSON script, malformed JSON). Each run must end with its usual
# exit status and output, without a memory error and without a lost block.
# At the end of the worked example, still-reachable blocks are allowed only
# inside OpenSSL and for what is kept for the life of the process (the
# default TLS context and the loaded libraries: fuzz/valgrind.supp). A run
# that fails ends at once after its report, without releasing the client and
# the page text, so there still-reachable blocks are no fault.
#
#   fuzz/valgrind-e2e.sh [<scrap binary>]
#
# Without a binary it builds one in build-fuzz-valgrind (optimised, with
# debug information); the test_certs tool is built there in any case. Needs
# root (namespaces and mounts), nginx, OpenSSL's headers and valgrind:
# tools/deps.sh test installs them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
host=${LISTINGS_HOST:-www.homegate.ch}

for tool in valgrind nginx unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: run tools/deps.sh test" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root, for the private namespaces of run-case.sh" >&2; exit 1; }

build=$root/build-fuzz-valgrind
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCRAP_TESTS=OFF \
  -DLISTINGS_HOST="$host" >/dev/null
if [ $# -ge 1 ]; then
  scrap=$(realpath "$1")
  cmake --build "$build" -j "$(nproc)" --target test_certs >/dev/null
else
  cmake --build "$build" -j "$(nproc)" --target program test_certs >/dev/null
  scrap=$build/scrap
fi

work=$(mktemp -d /tmp/scrap-valgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT

# A test CA and a server certificate for the listings host, made for this run.
certs=$work/certs
"$build/test_certs" "$certs" "server=DNS:$host"

address="https://$host/immobilien/marktplatz/lenzburg/mieten?page=2"
# The worked example: its page and the whole standard output.
fixtures=$root/tests/e2e/fixtures
worked_page=$(cat "$fixtures/worked-example.html")
worked_output=$(sed "s/@LISTINGS_HOST@/$host/g" "$fixtures/worked-example.stdout")
listing='<div class="css-19re50j"><p class="css-svet6u">3 rooms</p></div>'

# Still-reachable blocks: allowed only with OpenSSL's libraries on their
# allocation stack. Prints the offending records and fails otherwise.
check_reachable() {
  awk '
    /blocks are still reachable in loss record/ { record = 1; text = $0 "\n"; openssl = 0; next }
    record && /^==[0-9]+== *$/ { if (!openssl) { printf "%s", text; bad = 1 } record = 0; next }
    record { text = text $0 "\n"; if ($0 ~ /libcrypto|libssl/) openssl = 1 }
    END { exit bad }
  ' "$1"
}

failed=0
# run_case <name> <mode> <expected exit status> <expected stdout or -> <expected last stderr line or ->
run_case() {
  local name=$1 mode=$2 want_code=$3 want_out=$4 want_err=$5 lost
  local dir=$work/$name
  mkdir -p "$dir"
  [ -n "${PAGE:-}" ] && printf '%s' "$PAGE" >"$dir/page.html"
  [ -n "${STATUS:-}" ] && printf '%s' "$STATUS" >"$dir/status"
  : >"$dir/reachable.txt"
  cat >"$dir/scrap-under-valgrind" <<WRAP
#!/bin/sh
exec valgrind --leak-check=full --show-leak-kinds=all \\
  --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \\
  --suppressions="$root/fuzz/valgrind.supp" --log-file="$dir/valgrind.log" "$scrap" "\$@"
WRAP
  chmod +x "$dir/scrap-under-valgrind"
  "$root/tests/e2e/run-case.sh" "$dir/scrap-under-valgrind" "$host" "$certs" "$dir" "$mode" \
    >"$dir/harness.log" 2>&1 || { echo "== $name: the harness failed:"; cat "$dir/harness.log"; failed=1; return; }
  local code problems=()
  code=$(cat "$dir/status-code")
  [ "$code" = 99 ] && problems+=("valgrind found errors or lost blocks")
  [ "$code" != 99 ] && [ "$code" != "$want_code" ] && problems+=("exit status $code, not $want_code")
  if [ "$want_out" != - ] && [ "$(cat "$dir/stdout"; echo .)" != "$want_out
." ]; then
    problems+=("standard output differs")
  fi
  if [ "$want_err" != - ] && [ "$(tail -n 1 "$dir/stderr")" != "$want_err" ]; then
    problems+=("standard error ends otherwise")
  fi
  lost=$(grep -E '(definitely|indirectly|possibly) lost: [1-9]' "$dir/valgrind.log" || true)
  [ -n "$lost" ] && problems+=("lost blocks")
  grep -q 'ERROR SUMMARY: 0 errors' "$dir/valgrind.log" || problems+=("memory errors")
  if [ "$want_code" = 0 ] && ! check_reachable "$dir/valgrind.log" >"$dir/reachable.txt"; then
    problems+=("still-reachable blocks outside OpenSSL")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "== $name: clean (exit status $code)"
    return
  fi
  failed=1
  echo "== $name: ${problems[*]}"
  echo "-- standard output:"; cat "$dir/stdout"
  echo "-- standard error:"; cat "$dir/stderr"
  echo "-- valgrind:"; cat "$dir/valgrind.log"
  echo "-- still reachable outside OpenSSL:"; cat "$dir/reachable.txt"
}

PAGE=$worked_page run_case worked-example page 0 "$worked_output" -
STATUS=404 run_case not-found status 1 "URL:
given url is: $address" "Error: unhandled exception: 404 Not Found [HttpRequestError]"
PAGE="<body>$listing</body>" run_case no-json-script page 1 - \
  "Error: unhandled exception: index out of bounds, the container is empty [IndexError]"
PAGE="<body>$listing<script type=\"application/json\">{\"a\" 1}</script></body>" \
  run_case malformed-json page 1 - \
  "Error: unhandled exception: input(1, 6) Error: : expected [JsonParsingError]"
exit $failed
