#!/usr/bin/env bash
# Checks that every tracked C++ file follows the tree's .clang-format, with
# Debian 12's clang-format 14 (the version the tree is formatted with; others
# lay some constructs out differently). Names every file that does not, and
# exits 1 then. Run by test.sh before anything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter is missing (Debian package clang-format-14)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp')
else
  mapfile -t sources < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' \
                                -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
fi
checked=0
unformatted=()
for f in "${sources[@]}"; do
  [ -f "$f" ] || continue  # tracked but deleted in the working tree
  checked=$((checked + 1))
  "$formatter" --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "check-format: ${#unformatted[@]} of $checked C++ files do not follow .clang-format:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Reformat them with '$formatter -i FILE...' ('$formatter --dry-run FILE' shows what changes)." >&2
  exit 1
fi
echo "check-format: all $checked C++ files follow .clang-format"
