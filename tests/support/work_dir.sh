# Sourced by the script tests once they define usage(): answers --help, takes the one
# argument WORK_DIR and makes it afresh. Sets root (the source tree) and work.
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac
[ $# -eq 1 ] || { usage >&2; exit 64; }
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$1"
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
