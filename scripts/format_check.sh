#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says, with the
# clang-format that scripts/setup.sh pins into .venv (CLANG_FORMAT picks another).
#   scripts/format_check.sh          lists the files that differ; exits 1 if any does
#   scripts/format_check.sh --fix    formats them in place instead
# Exits 77 (skipped) when no clang-format is found.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: scripts/format_check.sh [--fix]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-$root/.venv/bin/clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: skipped: $clang_format not found (bash scripts/setup.sh installs it)" >&2
  exit 77
fi

# The C++ sources git tracks (with the untracked ones it does not ignore), or every
# one below the tree's own folders where this is no git checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.hpp' '*.h' '*.cc' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find src tests fuzz bench examples -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) 2>/dev/null | sort)
fi

if ((fix)); then
  ((${#files[@]})) && "$clang_format" -i --style=file "${files[@]}"
  exit
fi

differ=()
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file "$f" | cmp -s - "$f"; then differ+=("$f"); fi
done
if ((${#differ[@]})); then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" \
       "($("$clang_format" --version | sed 's/.*version //')); scripts/format_check.sh --fix formats them:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format says"
