#!/usr/bin/env bash
# Fails when a C++ source differs from the style in .clang-format; lists the files.
#   scripts/check-format.sh          check every source
#   scripts/check-format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
# The style is clang-format 19's reading of .clang-format: other releases format differently.
formatter=${CLANG_FORMAT:-clang-format-19}
mapfile -t files < <(find config service desktop session ui panel windows shell app server tests bench fuzz \
  \( -name '*.cpp' -o -name '*.h' \) -type f 2>/dev/null | sort)
if [ "${1:-}" = --fix ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  if ! "$formatter" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ ${#bad[@]} -ne 0 ]; then
  printf 'not formatted (run scripts/check-format.sh --fix):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
