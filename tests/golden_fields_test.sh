#!/usr/bin/env bash
# Every data member of a class that tests/golden_reads.cpp shows is among the fields its
# fields() overload names (or hands on, as the children), so that the golden texts cannot
# leave a member out unseen.
# Usage: golden_fields_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
missing=0 classes=0
# "Class member" for each data member of the public headers' classes.
members="$(awk '
  /^(class|struct) [A-Za-z_ ]+ \{|^class ORLO_CORE_API [A-Za-z_]+/ { name = $NF == "{" ? $(NF-1) : $NF; sub(/[:{].*/, "", name); depth = 0 }
  name != "" && /\{/ { depth += gsub(/\{/, "{") }
  name != "" && /\}/ { depth -= gsub(/\}/, "}"); if (depth <= 0) name = "" }
  { line = $0; sub(/ *\/\/.*$/, "", line) }
  name != "" && depth == 1 && line ~ /^    [A-Za-z0-9_:<>, ]+ [a-zA-Z_][a-zA-Z0-9_]*( = [^;]*)?;$/ && line !~ /\(/ {
    member = line; sub(/ = [^;]*;$/, "", member); sub(/;$/, "", member); n = split(member, words, " ")
    print name " " words[n]
  }' framework/request/include/*.h)"
while read -r class; do
  body="$(awk -v c="$class" '$0 ~ "^void fields\\(const " c " &" { on = 1 } on { print } on && /^}/ { exit }' tests/golden_reads.cpp)"
  classes=$((classes + 1))
  while read -r member; do
    grep -qE "\"$member\"|o\.$member\b" <<<"$body" || { echo "fields() of $class leaves out $member"; missing=1; }
  done < <(awk -v c="$class" '$1 == c { print $2 }' <<<"$members")
done < <(grep -oE '^void fields\(const [A-Za-z_]+ &' tests/golden_reads.cpp | awk '{ print $3 }' | sort -u)
[ "$classes" -gt 0 ] || { echo "no fields() overload found"; exit 1; }
[ "$missing" -eq 0 ] && echo "fields() names every member of each class it shows"
exit "$missing"
