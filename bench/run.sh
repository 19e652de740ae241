#!/usr/bin/env bash
# Builds and runs the benchmarks, then prints our figures beside the peers'.
#
#   bench/run.sh <build-dir>           every benchmark, then the whole program
#                                      on page-8mb, then the table
#   bench/run.sh <build-dir> --smoke   every benchmark once with a tiny minimum
#                                      time; no figure is checked or tabled
#
# The build directory is configured with -DSCRAP_BENCH=ON when it is new.
# The pages come from ../shared/data beside the repository (SCRAP_BENCH_DATA
# to choose another folder). Results go to <build-dir>/bench-results/.
# Settings (environment): MIN_TIME seconds per benchmark (default 0.5),
# REPETITIONS of each (default 5, run in random interleaving so that a slow
# spell of the machine falls on all alike; the median is tabled), E2E_RUNS of
# the whole program (default 5, the median wall time and the largest peak
# are tabled), each beside a run on a page of a few bytes whose median peak
# is the start-up figure.
set -euo pipefail

usage() { echo "usage: $0 <build-dir> [--smoke]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$1
smoke=0
case "${2:-}" in
  "") ;;
  --smoke) smoke=1 ;;
  *) usage ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build=$root/$build ;; esac
data=${SCRAP_BENCH_DATA:-$root/../shared/data}
results=$build/bench-results

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSCRAP_BENCH=ON -DSCRAP_TESTS=OFF
fi
cmake --build "$build" -j "$(nproc)" --target scrap_bench program test_certs
bench=$build/scrap_bench

if [ ! -f "$data/page-8mb.html" ]; then
  echo "$0: no pages in $data" >&2
  exit 1
fi
if [ -f "$data/SHA256SUMS" ] && ! (cd "$data" && sha256sum --quiet -c SHA256SUMS); then
  echo "$0: warning: the pages in $data differ from their SHA256SUMS" >&2
fi

if [ "$smoke" = 1 ]; then
  # Google Benchmark 1.7 takes the minimum time as plain seconds.
  exec "$bench" --pages="$data" --benchmark_min_time=0.01
fi

rm -rf "$results"
mkdir -p "$results"

# ---- the benchmark program ----------------------------------------------------
"$bench" --pages="$data" \
  --benchmark_min_time="${MIN_TIME:-0.5}" \
  --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/bench.json" --benchmark_out_format=json

# One line per benchmark: name, real time (ns), bytes per second, heap (MB),
# heap per input byte, and for a benchmark of two runs by turns the time of
# each (ns, or ns per attribute) and their ratio. With repetitions only the
# medians are taken.
awk '
  /^ *"name": / { name = $2; gsub(/[",]/, "", name); t = bps = heap = x = a = b = r = "-" }
  /^ *"real_time": / { t = $2 + 0 }
  /^ *"bytes_per_second": / { bps = $2 + 0 }
  /^ *"heap_MB": / { heap = $2 + 0 }
  /^ *"heap_x_(page|text|head)": / { x = $2 + 0 }
  /^ *"(ours_ms|ns_per_attr_1000000)": / { a = $2 + 0 }
  /^ *"(bare_ms|ns_per_attr_1000)": / { b = $2 + 0 }
  /^ *"(cost|scaling)": / { r = $2 + 0 }
  /^ *}/ && name != "" {
    if (name ~ /_(mean|stddev|cv)$/) { name = ""; next }
    sub(/_median$/, "", name)
    print name, t, bps, heap, x, a, b, r
    name = ""
  }' "$results/bench.json" >"$results/figures.txt"

# ---- the whole program on page-8mb --------------------------------------------
e2e_runs=${E2E_RUNS:-5}
e2e_note=
if [ "$(id -u)" != 0 ]; then
  e2e_note="needs root (namespaces and mounts)"
elif ! unshare -m -n true 2>/dev/null; then
  e2e_note="unshare -m -n is refused"
elif ! command -v nginx >/dev/null || [ ! -x /usr/bin/time ]; then
  e2e_note="needs nginx and /usr/bin/time (tools/deps.sh bench)"
fi

if [ -z "$e2e_note" ]; then
  host=$(sed -n 's/^LISTINGS_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
  certs=$results/certs
  "$build/test_certs" "$certs" "server=DNS:$host"
  # The start-up figure: the whole program on a page of a few bytes, which
  # holds the program, the loaded TLS libraries and the connection.
  printf '<html><body><script type="application/json">{}</script></body></html>\n' \
    >"$results/tiny.html"
  # Runs the program once on page $2, as run $1; appends wall time (s), peak
  # resident memory (kB) and output bytes to the list $3.
  run_whole() { "$root/bench/whole-run.sh" "$build" "$certs" "$results/e2e-$1" "$2" "$3"; }
  : >"$results/e2e.txt"
  : >"$results/e2e-start.txt"
  for i in $(seq 1 "$e2e_runs"); do
    run_whole "$i" "$data/page-8mb.html" "$results/e2e.txt"
    run_whole "start-$i" "$results/tiny.html" "$results/e2e-start.txt"
  done
  "$root/bench/many-attributes.sh" "$build" "$data" "$certs" "$results" "$e2e_runs"
fi

# ---- the table ------------------------------------------------------------------
page_bytes=$(stat -c %s "$data/page-8mb.html")
{
  echo
  echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "$(awk '/^MemTotal:/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  echo "Compiler: $("${cxx:-c++}" --version 2>/dev/null | head -1), $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt") build"
  awk -v note="$e2e_note" -v runs="$e2e_runs" -v page="$page_bytes" -v e2e="$results/e2e.txt" \
      -v start="$results/e2e-start.txt" -v many="$results/many-attributes.txt" '
    { t[$1] = $2; bps[$1] = $3; heap[$1] = $4; hx[$1] = $5; first[$1] = $6; second[$1] = $7; pr[$1] = $8 }
    function mbs(n) { return (n in bps && bps[n] != "-") ? sprintf("%8.1f", bps[n] / 1e6) : "       -" }
    function ratio(a, b) {
      if (!(a in t) || !(b in t) || t[a] == "-" || t[b] == "-" || t[a] == 0) return "     -"
      return sprintf("%6.2f", t[b] / t[a])
    }
    function verdict(ok) { return ok ? "met" : "MISSED" }
    # The median of a[1..n]; sorts a.
    function median(a, n,    i, j, s) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { s = a[j]; a[j] = a[j - 1]; a[j - 1] = s }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function hxs(n) { return (n in hx && hx[n] != "-") ? sprintf("%5.2f", hx[n]) : "    -" }
    END {
      split("page-1mb page-8mb", pages, " ")
      print ""
      print "Page parse, MB/s (1 MB = 10^6 bytes); speed-up = peer time / our time;"
      print "heap = what the tree holds, per page byte"
      printf "%-9s %8s %8s %8s   %9s %9s   %5s %5s %5s\n", "page", "ours", "libxml2", "gumbo",
             "x libxml2", "x gumbo", "heap", "libxml2", "gumbo"
      for (i = 1; i <= 2; ++i) {
        p = pages[i]; o = "html_parse/ours/" p; l = "html_parse/libxml2/" p; g = "html_parse/gumbo/" p
        printf "%-9s %s %s %s   %9s %9s   %s %5s %5s\n", p, mbs(o), mbs(l), mbs(g),
               ratio(o, l), ratio(o, g), hxs(o), hxs(l), hxs(g)
      }
      r = ratio("html_parse/ours/page-8mb", "html_parse/libxml2/page-8mb") + 0
      printf "target: at least 4x libxml2 on page-8mb: %.2fx, %s\n", r, verdict(r >= 4)

      print ""
      print "JSON parse of the embedded JSON text, MB/s; speed-up = peer time / our time;"
      print "heap = what the document holds, per text byte"
      printf "%-9s %8s %9s %9s   %11s %11s   %5s %9s %8s\n", "page", "ours", "rapidjson", "nlohmann",
             "x rapidjson", "x nlohmann", "heap", "rapidjson", "nlohmann"
      for (i = 1; i <= 2; ++i) {
        p = pages[i]; o = "json_parse/ours/" p; r1 = "json_parse/rapidjson/" p; n = "json_parse/nlohmann_ordered/" p
        printf "%-9s %s  %s  %s   %11s %11s   %s %9s %8s\n", p, mbs(o), mbs(r1), mbs(n), ratio(o, r1),
               ratio(o, n), hxs(o), hxs(r1), hxs(n)
      }
      a = ratio("json_parse/ours/page-8mb", "json_parse/rapidjson/page-8mb") + 0
      b = ratio("json_parse/ours/page-8mb", "json_parse/nlohmann_ordered/page-8mb") + 0
      printf "target: at least 1x RapidJSON on page-8mb: %.2fx, %s\n", a, verdict(a >= 1)
      printf "target: at least 20x nlohmann::ordered_json on page-8mb: %.2fx, %s\n", b, verdict(b >= 20)

      print ""
      print "Trace output on page-8mb, ms per run; cost = our time / time of the bare writes,"
      print "the two run by turns (medians; the cost is the median of the costs of the turns)"
      printf "%-8s %9s %9s %7s\n", "", "ours", "bare", "cost"
      split("extract dump", kinds, " ")
      for (i = 1; i <= 2; ++i) {
        k = kinds[i]; o = k "/ours_and_bare/page-8mb"
        if (!(o in t)) { printf "%-8s (not built)\n", k; continue }
        c = pr[o]
        printf "%-8s %9.2f %9.2f %6.2fx  target at most 1.3x: %s\n", k, first[o], second[o], c, verdict(c <= 1.3)
      }

      print ""
      h = "http_head/ours/repeated_lines"
      print "Response head of a million repeated \"X: v\" lines, MB/s; heap = what the"
      print "header table holds, per head byte"
      printf "%-9s %8s   %5s  target at most 2x: %s\n", "head", mbs(h), hxs(h),
             (h in hx && hx[h] != "-") ? verdict(hx[h] <= 2) : "-"

      print ""
      print "One element with N distinct attributes: page parse and a walk over its table,"
      print "ns per attribute; heap = what the parsed page holds, bytes per attribute"
      printf "%-9s %8s %8s\n", "N", "ns", "heap"
      split("1000 10000 100000 1000000", ns, " ")
      for (i = 1; i <= 4; ++i) {
        a = "attr_table/parse_walk/" ns[i]
        if (!(a in t)) continue
        printf "%-9s %8.1f %8.1f\n", ns[i], t[a] / ns[i], heap[a] * 1e6 / ns[i]
      }
      sc = "attr_table/scaling"
      if (sc in t) {
        printf "by turns: %.1f ns per attribute at 1000, %.1f at 1000000 (medians; the ratio is\n", second[sc], first[sc]
        print "the median of the ratios of the turns)"
        printf "target: at 1000000 at most 2x the cost per attribute at 1000: %.2fx, %s\n", pr[sc], verdict(pr[sc] <= 2)
      }

      print ""
      if (note != "") { print "Whole program on page-8mb: not run, " note; exit }
      n = 0
      while ((getline line < e2e) > 0) { split(line, f, " "); wall[++n] = f[1]; if (f[2] > rss) rss = f[2]; outb = f[3] }
      med = median(wall, n)
      m = 0
      while ((getline line < start) > 0) { split(line, f, " "); base[++m] = f[2] }
      startup = median(base, m)
      x = rss * 1024 / page
      printf "Whole program on page-8mb, %d runs through the local HTTPS server (output %.1f MB to a file)\n", n, outb / 1e6
      printf "wall %.3f s (median), peak RSS %.1f MB (largest) = %.2fx the page; target at most 4.5x: %s\n",
             med, rss * 1024 / 1e6, x, verdict(x <= 4.5)
      printf "start-up (a page of a few bytes): peak RSS %.1f MB (median); page-8mb peaks %.1f MB above it = %.2fx the page\n",
             startup * 1024 / 1e6, (rss - startup) * 1024 / 1e6, (rss - startup) * 1024 / page

      # The page with a million attributes on one element, against page-8mb
      # per page byte.
      m = 0
      while ((getline line < many) > 0) { split(line, f, " "); mw[++m] = f[1]; mbytes = f[3] }
      if (m == 0) exit
      mmed = median(mw, m)
      r = (mmed / mbytes) / (med / page)
      printf "Whole program on page-1mb with 1000000 attributes on one element (%.1f MB), %d runs\n", mbytes / 1e6, m
      printf "wall %.3f s (median) = %.2fx page-8mb per page byte; target at most 1.5x: %s\n",
             mmed, r, verdict(r <= 1.5)
    }' "$results/figures.txt"
} | tee "$results/table.txt"
