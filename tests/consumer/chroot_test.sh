#!/usr/bin/env bash
# The package test in a plain chroot, whose / is no mount point, so that no private mount
# namespace can be made there: it must make its other checks and skip the fresh root,
# saying why, instead of failing. The chroot is this machine's own folders bound under a
# folder of the test's, in a mount namespace of its own that ends with it.
# Usage: chroot_test.sh WORK_DIR PACKAGES_SH PACKAGES_ARG...
set -euo pipefail
work="$1" packages="$2"
shift 2
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: a chroot needs root"
  exit 77
fi

if [ -z "${ORLO_CHROOT_TEST_NAMESPACE:-}" ]; then
  source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/roots.sh"
  unshare --mount --propagation private true 2>/dev/null || { echo "SKIPPED: cannot make a mount namespace here"; exit 77; }
  orlo_remove_owned "$work"
  orlo_owned_dir "$work"
  status=0
  ORLO_CHROOT_TEST_NAMESPACE=1 orlo_run unshare --mount --propagation private \
    "$BASH" "${BASH_SOURCE[0]}" "$work" "$packages" "$@" || status=$?
  # The binds lived in that namespace only: what is left are empty folders and links.
  for entry in "$work/root"/*; do
    if [ -L "$entry" ]; then rm "$entry"; else rmdir "$entry"; fi
  done
  rmdir "$work/root"
  exit "$status"
fi

root="$work/root"
mkdir "$root"
for entry in /*; do
  if [ -L "$entry" ]; then
    cp -P "$entry" "$root/"
  elif [ -d "$entry" ]; then
    mkdir "$root/${entry#/}"
    mount --rbind "$entry" "$root/${entry#/}"
  fi
done
status=0
out="$(chroot "$root" "$BASH" "$packages" "$@" 2>&1)" || status=$?
echo "$out"
if [ "$status" -ne 77 ] || ! grep -q "^SKIPPED: .*: no private mount namespace here (unshare: " <<<"$out"; then
  echo "in a chroot the package test exited $status; it should skip its fresh root saying why (77)" >&2
  exit 1
fi
grep -q "^orlo-sync: Depends: " <<<"$out" || { echo "in a chroot the package test skipped its other checks" >&2; exit 1; }
