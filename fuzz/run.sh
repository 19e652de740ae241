#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz and runs each of them for the given
# number of seconds, all at once, each from a copy of its seed corpus (the
# corpus in the repository never grows here).
#
#   fuzz/run.sh <seconds> [target...]     targets: page json http address
#
# Installs nothing: run tools/deps.sh fuzz first. A finding (a crash, a
# sanitizer report, a leak, a broken check, a time-out or running out of
# memory) makes the script fail; the log then shows the input in base64 and
# as a hex dump, and the input stays in build-fuzz/artifacts/<target>/.
set -euo pipefail

usage() { echo "usage: $0 <seconds> [page|json|http|address ...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
seconds=$1
shift
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(page json http address)

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

# Most bytes an input may have. The page's markup text grows with the square
# of the nesting depth and its extraction trace faster still, so pages stay
# small; JSON needs room for 1001 nested containers.
max_len() {
  case $1 in
    page) echo 4096 ;;
    json) echo 8192 ;;
    http) echo 8192 ;;
    address) echo 1024 ;;
    *) echo "unknown target: $1" >&2; exit 2 ;;
  esac
}
for t in "${targets[@]}"; do max_len "$t" >/dev/null; done

cxx=$(command -v clang++ || command -v clang++-14 || true)
cc=$(command -v clang || command -v clang-14 || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "clang is not installed: run tools/deps.sh fuzz" >&2
  exit 1
fi

echo "== building the fuzz targets in $build"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Each target runs in a work directory of its own, from a fresh copy of its
# seed corpus, and keeps what it finds in build-fuzz/artifacts/<target>/.
pids=()
for t in "${targets[@]}"; do
  work=$build/run/$t
  rm -rf "$work" "$build/artifacts/$t"
  mkdir -p "$work/corpus" "$build/artifacts/$t"
  cp -R "$root/fuzz/corpus/$t/." "$work/corpus/"
  options=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20 -rss_limit_mb=2048
           -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/")
  [ -f "$root/fuzz/dict/$t.dict" ] && options+=(-dict="$root/fuzz/dict/$t.dict")
  echo "== fuzz_$t for ${seconds}s"
  (cd "$work" && exec "$build/fuzz_$t" "${options[@]}" corpus >"$work/log" 2>&1) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work=$build/run/$t
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)
  if [ "$status" -eq 0 ]; then
    echo "== fuzz_$t: no finding, ${runs:-?} inputs run"
    continue
  fi
  failed=1
  echo "== fuzz_$t: FINDING (exit status $status); the end of its log:"
  tail -n 80 "$work/log"
  for f in "$build/artifacts/$t"/*; do
    [ -f "$f" ] || continue
    echo "== reproducer $f ($(stat -c %s "$f") bytes), base64:"
    base64 -w 76 "$f"
    echo "== hex dump (first 4 KiB):"
    head -c 4096 "$f" | od -A x -t x1z -v
  done
done
exit $failed
