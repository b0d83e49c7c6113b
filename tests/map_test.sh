#!/usr/bin/env bash
# Every file and every Class::member that docs/map.md names in backticks exists in the tree:
# a path as it stands, a bare file name somewhere, a member in a source that has its class;
# and the layout leaves out no script and no public header.
# Usage: map_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
mapfile -t files < <(git ls-files 2>/dev/null || find . -type f -not -path './build*' | sed 's|^\./||')
missing=0
while IFS= read -r name; do
  name="${name%%(*}" # describe() and Init(...) name the function
  case "$name" in
    *' '*|*'<'*|*'*'*|*...*|-*|/*|'') continue ;;
    *::*)
      class="${name%%::*}" member="${name##*::}"
      if ! grep -lE "\b(class|struct) $class\b|\b$class::" -- $(printf '%s\n' "${files[@]}" | grep -E '\.(h|cpp)$') 2>/dev/null |
           xargs -r grep -lE "\b$member\b" | grep -q .; then
        echo "docs/map.md names $name, which no source defines"; missing=1
      fi ;;
    */*|*.h|*.cpp|*.sh|*.md|*.sql|*.cmake|*.in|*.json|*.txt)
      # A path as it stands, or under a folder the map's row is about (src/, lib/).
      printf '%s\n' "${files[@]}" | awk -v p="${name%/}" '
        $0 == p || index($0, p "/") == 1 || index($0, "/" p "/") || substr($0, length($0) - length(p)) == "/" p { found = 1 }
        END { exit !found }' || { echo "docs/map.md names $name, which is not in the tree"; missing=1; } ;;
  esac
done < <(grep -o '`[^`]*`' docs/map.md | tr -d '`' | sort -u)
# The layout names every script, every public header and every header of the SQL layer.
for file in $(printf '%s\n' "${files[@]}" | grep -E '^(scripts/[^/]+\.sh|scripts/lib/[^/]+|framework/request/include/[^/]+\.h|toolkit/include/Util/[^/]+\.h)$'); do
  grep -qF "$(basename "$file" .h)" docs/map.md || { echo "docs/map.md's layout leaves out $file"; missing=1; }
done
[ "$missing" -eq 0 ] && echo "every file and member docs/map.md names exists, and its layout is whole"
exit "$missing"
