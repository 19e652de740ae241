#!/usr/bin/env bash
# Runs the whole program once on a page, through the local HTTPS server of
# the end-to-end tests and under GNU time, and appends one line to a list:
# wall time in seconds, peak resident memory in kB, and a third figure (the
# bytes of the program's output unless one is given).
#
#   bench/whole-run.sh <build-dir> <certs-dir> <run-dir> <page> <list> [<third>]
set -euo pipefail

[ $# -ge 5 ] || { echo "usage: $0 <build-dir> <certs-dir> <run-dir> <page> <list> [<third>]" >&2; exit 2; }
build=$1 certs=$2 dir=$3 page=$4 list=$5
root=$(cd "$(dirname "$0")/.." && pwd)
host=$(sed -n 's/^LISTINGS_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")

mkdir -p "$dir"
cp "$page" "$dir/page.html"
SCRAP_REAL_BINARY=$build/scrap SCRAP_TIME_LOG=$dir/time.log \
  "$root/tests/e2e/run-case.sh" "$root/bench/timed-scrap.sh" "$host" "$certs" "$dir" page \
  >"$dir/harness.log" 2>&1
rm -f "$dir/page.html"
code=$(cat "$dir/status-code")
if [ "$code" != 0 ]; then
  echo "$0: the whole-program run in $dir ended with status $code:" >&2
  cat "$dir/stderr" "$dir/harness.log" >&2
  exit 1
fi
# Wall time (h:mm:ss or m:ss) in seconds, peak resident memory in kB.
awk -v third="${6:-$(stat -c %s "$dir/stdout")}" '
  /Elapsed \(wall clock\)/ {
    n = split($NF, p, ":"); s = 0
    for (k = 1; k <= n; ++k) s = s * 60 + p[k]
    wall = s
  }
  /Maximum resident set size/ { rss = $NF }
  END { print wall, rss, third }' "$dir/time.log" >>"$list"
