#!/usr/bin/env bash
# The C and C++ sources against .clang-format.
#   tools/format.sh --check [file...]   lists every file whose layout differs; status 1 if any
#   tools/format.sh --fix [file...]     rewrites those files in place
# Without files: every source under src include host tools tests bench fuzz
# platform (tracked or new, not ignored).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mode=${1:-}
case "$mode" in
  --check | --fix) shift ;;
  *)
    echo "usage: tools/format.sh --check|--fix [file...]" >&2
    exit 2
    ;;
esac
formatter=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$formatter" ] || { echo "clang-format not found (Debian package clang-format)" >&2; exit 1; }

if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- src include host tools tests bench fuzz platform |
    grep -E '\.(c|cc|cpp|h|hpp)$' | sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find src include host tools tests bench fuzz platform -type f \
    \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)
fi

if [ "$mode" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 8 "$formatter" --style=file -i
  exit 0
fi
differing=()
for f in "${files[@]}"; do
  if ! "$formatter" --style=file "$f" | cmp -s - "$f"; then
    differing+=("$f")
  fi
done
if [ ${#differing[@]} -ne 0 ]; then
  printf 'not formatted: %s\n' "${differing[@]}" >&2
  echo "run tools/format.sh --fix (or --fix <file>...) and review the change" >&2
  exit 1
fi
