#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Prepares a Debian 12 machine for the AArch64 cross build and fills its sysroot folder.
  scripts/aarch64-sysroot.sh DIR
As root it enables the arm64 architecture (dpkg --add-architecture arm64) and installs
the cross compiler, qemu-user and the arm64 packages the build and the Debian packages'
Depends need (ORLO_CROSS_PACKAGES in scripts/lib/deps.sh); as another user it prints the
commands that do it. Then it unpacks libmariadb-dev:arm64, which cannot be installed
beside the native one, into DIR. Configure with
  -DORLO_AARCH64_SYSROOT=DIR --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
EOF
}
if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
  usage
  exit 0
fi
if [ $# -ne 1 ]; then
  usage >&2
  exit 64
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/deps.sh"
orlo_ensure_cross_packages
orlo_cross_sysroot "$1"
echo "AArch64 sysroot ready: $(cd "$1" && pwd)"
