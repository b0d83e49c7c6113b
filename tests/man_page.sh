#!/usr/bin/env bash
# The orlo-sync man page of a build: renders without a warning, holds the operator's
# reference (its sections, MYSQL_PWD, every exit status, the schema's file), every option
# that --help names (and --help every option it explains), and in ENVIRONMENT exactly the
# variables the program reads.
# Usage: man_page.sh MAN_PAGE_GZ PROGRAM [EMULATOR...]
set -euo pipefail
page="$1" program="$2"
shift 2
fail() { echo "$*" >&2; exit 1; }
warnings="$(man --warnings -l "$page" 2>&1 >/dev/null)" || fail "man cannot render $page"
[ -z "$warnings" ] || fail "man warns: $warnings"
text="$(MANWIDTH=80 man -l "$page" 2>/dev/null)"
for section in SYNOPSIS OPTIONS CONNECTING "OPTION FILES" PASSWORDS REFUSALS TRANSACTIONS REPORTS "EXIT STATUS" \
  ENVIRONMENT "FIRST SET-UP" EXAMPLES FILES; do
  grep -qx "$section" <<<"$text" || fail "the man page has no section $section"
done
for word in MYSQL_PWD MYSQL_GROUP_SUFFIX /usr/share/orlo_core/ORLO_DB.sql; do
  grep -qF -- "$word" <<<"$text" || fail "the man page does not name $word"
done
for status in 0 1 2 64 70 74; do
  grep -qE "^ +$status( |$)" <<<"$text" || fail "the man page does not explain exit status $status"
done
# The names the program holds are the variables it reads (the client library's own are in
# that library, not the program).
environment="$(sed -n '/^ENVIRONMENT$/,/^[A-Z]/p' <<<"$text" | grep -oE '\b(ORLO_DB|MYSQL|MARIADB)_[A-Z_]+' | sort -u)"
read_by_program="$(grep -aoP '\b(ORLO_DB|MYSQL|MARIADB)_[A-Z_]+(?=\x00)' "$program" | sort -u)"
[ "$environment" = "$read_by_program" ] ||
  fail "ENVIRONMENT names: $(echo $environment); the program reads: $(echo $read_by_program)"
source="$(gzip -dc "$page" | sed 's/\\-/-/g')"
for option in $("$@" "$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$option" <<<"$source" || fail "the man page lacks $option"
done
# And the usage names every option the man page's OPTIONS section explains.
help="$("$@" "$program" --help)"
for option in $(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text" | grep -E '^ +-' | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$option" <<<"$help" || fail "the usage (--help) lacks $option, which the man page explains"
done
echo "the man page holds every section, exit status and option, and the usage every option it explains"
