#!/usr/bin/env bash
# Formats our C++ sources with clang-format and .clang-format, or, with
# --check, lists the files that differ from that layout and fails.
#   tools/format.sh          rewrite the files in place
#   tools/format.sh --check  change nothing; exit 1 when a file is off
# The files are the C++ sources git tracks, less the generated table of
# named references.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^src/main/page/entities\.cpp$')
# git refuses to list files it cannot read as a checkout; no list is no check.
[ ${#files[@]} -gt 0 ] || { echo "$0: git lists no C++ sources here" >&2; exit 1; }
if [ "${1:-}" = --check ]; then
  off=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || off+=("$f")
  done
  if [ ${#off[@]} -gt 0 ]; then
    printf 'not formatted (run tools/format.sh): %s\n' "${off[@]}" >&2
    exit 1
  fi
  echo "formatting: ${#files[@]} files as .clang-format lays them out"
else
  clang-format -i "${files[@]}"
fi
