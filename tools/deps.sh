#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose, and only those.
#   tools/deps.sh run     build and run the program
#   tools/deps.sh demo    build the program and run it against a local server
#   tools/deps.sh test    build and run every test
#   tools/deps.sh bench   build and run the benchmarks
#   tools/deps.sh fuzz    build and run the fuzz targets
#   tools/deps.sh format  check or apply the layout of the C++ sources
# This is the one list of the project's packages.
set -euo pipefail

run=(cmake make g++ libssl3)
demo=("${run[@]}" libssl-dev nginx iproute2 util-linux)
test=("${run[@]}" googletest libgtest-dev libgmock-dev openssl libssl-dev nginx iproute2 util-linux valgrind locales)
bench=("${test[@]}" libbenchmark-dev libxml2-dev libgumbo-dev rapidjson-dev nlohmann-json3-dev time)
fuzz=("${run[@]}" clang libclang-rt-14-dev)
format=(git clang-format)

case "${1:-}" in
  run) wanted=("${run[@]}") ;;
  demo) wanted=("${demo[@]}") ;;
  test) wanted=("${test[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  fuzz) wanted=("${fuzz[@]}") ;;
  format) wanted=("${format[@]}") ;;
  *) echo "usage: $0 run|demo|test|bench|fuzz|format" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# nginx is a test tool here, started by the tests themselves: keep the
# packaged service from being started while it is installed.
policy=/usr/sbin/policy-rc.d
own_policy=
if [[ " ${missing[*]} " == *" nginx "* ]] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod +x "$policy"
  own_policy=1
fi
"${sudo[@]}" apt-get update -qq </dev/null
status=0
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null || status=$?
[ -n "$own_policy" ] && "${sudo[@]}" rm -f "$policy"
exit $status
