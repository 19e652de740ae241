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
  "$root/bench/whole-run.sh" "$build" "$certs" "$results/many-attributes-$i" "$page" \
    "$results/many-attributes.txt" "$bytes"
done
rm -f "$page"
