#!/usr/bin/env bash
# `make demo`: builds the program and runs it end to end, with no network
# access needed, against the local HTTPS server of the end-to-end tests
# (tests/e2e/run-case.sh: private namespaces, the listings host at
# 127.0.0.1, a test CA made for the run). The page it serves is the sample
# page of tests/e2e/fixtures. Needs root for the namespaces.
#
#   tools/demo.sh [<build-dir>]
#
# Standard output and error and the exit status are the program's own.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "make demo needs root: it runs the program in private mount and network namespaces (try: sudo make demo)" >&2
  exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
page=$root/tests/e2e/fixtures/worked-example.html

"$root/tools/deps.sh" demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSCRAP_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target program test_certs
host=$(sed -n 's/^LISTINGS_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d /tmp/scrap-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/test_certs" "$work/certs" "server=DNS:$host"
mkdir "$work/run"
cp "$page" "$work/run/page.html"

echo "demo: $build/scrap fetches https://$host/... from a local HTTPS server serving ${page#"$root"/}" >&2
"$root/tests/e2e/run-case.sh" "$build/scrap" "$host" "$work/certs" "$work/run" page \
  >"$work/harness.log" 2>&1 || { cat "$work/harness.log" >&2; exit 1; }
cat "$work/run/stdout"
cat "$work/run/stderr" >&2
exit "$(cat "$work/run/status-code")"
