#!/usr/bin/env bash
# Runs the whole program, as bench/run.sh does on page-8mb, on a page of the
# same kind that carries one element with a million distinct attributes:
# page-1mb with <div k0 k1 ... k999999></div> put in at the start of its body.
#
#   bench/many-attributes.sh <build-dir> <pages-dir> <certs-dir> <results-dir> <runs>
#
# Writes one line per run to <results-dir>/many-attributes.txt: wall time in
# seconds, peak resident memory in kB, page bytes.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: $0 <build-dir> <pages-dir> <certs-dir> <results-dir> <runs>" >&2; exit 2; }
build=$1 data=$2 certs=$3 results=$4 runs=$5
root=$(cd "$(dirname "$0")/.." && pwd)
host=$(sed -n 's/^LISTINGS_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")

page=$results/many-attributes.html
awk 'BEGIN { printf "<div"; for (i = 0; i < 1000000; ++i) printf " k%d", i; printf "></div>" }' \
  >"$results/many-attributes.div"
# The body's start tag ends at the first ">" after "<body".
body_end=$(grep -bo '<body[^>]*>' "$data/page-1mb.html" | head -1 | awk -F: '{ print $1 + length($2) }')
{
  head -c "$body_end" "$data/page-1mb.html"
  cat "$results/many-attributes.div"
  tail -c +"$((body_end + 1))" "$data/page-1mb.html"
} >"$page"
rm -f "$results/many-attributes.div"
bytes=$(stat -c %s "$page")

: >"$results/many-attributes.txt"
for i in $(seq 1 "$runs"); do
  dir=$results/many-attributes-$i
  mkdir -p "$dir"
  cp "$page" "$dir/page.html"
  SCRAP_REAL_BINARY=$build/scrap SCRAP_TIME_LOG=$dir/time.log \
    "$root/tests/e2e/run-case.sh" "$root/bench/timed-scrap.sh" "$host" "$certs" "$dir" page \
    >"$dir/harness.log" 2>&1
  rm -f "$dir/page.html"
  code=$(cat "$dir/status-code")
  if [ "$code" != 0 ]; then
    echo "$0: the run $i on the page with many attributes ended with status $code:" >&2
    cat "$dir/stderr" "$dir/harness.log" >&2
    exit 1
  fi
  awk -v bytes="$bytes" '
    /Elapsed \(wall clock\)/ {
      n = split($NF, p, ":"); s = 0
      for (k = 1; k <= n; ++k) s = s * 60 + p[k]
      wall = s
    }
    /Maximum resident set size/ { rss = $NF }
    END { print wall, rss, bytes }' "$dir/time.log" >>"$results/many-attributes.txt"
done
rm -f "$page"
