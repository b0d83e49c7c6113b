#!/usr/bin/env bash
# Makes the Debian packages of a build tree (cpack -G DEB) and checks what a unit and an
# integrator get from them: each package's files, and Depends that name exactly the
# packages providing the NEEDED libraries of its programs and libraries. Then unpacks them
# into a scratch folder (dpkg-deb -x, as no root is needed), loads the packaged schema into
# the private server, builds the consumer host against the unpacked files and runs it and
# the packaged orlo-sync. A cross build passes its toolchain and runs programs behind the
# emulator.
# Usage: packages.sh BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR VERSION [TOOLCHAIN SYSROOT EMULATOR...]
set -euo pipefail
build="$1" source="$2" work="$3" generator="$4" version="$5"
toolchain="${6:-}" sysroot="${7:-}"
emulator=("${@:8}")
: "${ORLO_DB_SOCKET:?the private server is not running}" "${ORLO_DB_USER:?}"
abi="${version%.*}"
runtime="liborlo-core$abi"

rm -rf "$work"
mkdir -p "$work"
log="$work/steps.log"
step() {
  if ! "$@" >>"$log" 2>&1; then
    echo "failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
fail() { echo "$*" >&2; exit 1; }

step cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out"
arch="$(dpkg --print-architecture)"
[ -n "$toolchain" ] && arch=arm64
deb() { echo "$work/out/$1_${version}_$arch.deb"; }
for pkg in "$runtime" liborlo-core-dev orlo-sync; do
  [ -f "$(deb "$pkg")" ] || fail "no package $(basename "$(deb "$pkg")"); made: $(ls "$work/out")"
  [ "$(dpkg-deb -f "$(deb "$pkg")" Architecture)" = "$arch" ] || fail "$pkg is not for $arch"
done

# Files (links shown with their target), one package at a time.
contents() {
  dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 $7 $8 }' | sort
}
expect_contents() {
  local got
  got="$(contents "$1")"
  if [ "$got" != "$2" ]; then
    echo "$1 holds:" >&2; echo "$got" >&2
    echo "expected:" >&2; echo "$2" >&2
    exit 1
  fi
}
expect_contents "$runtime" "usr/lib/liborlo_core.so.$abi->liborlo_core.so.$version
usr/lib/liborlo_core.so.$version
usr/lib/liborlo_toolkit_sql.so.$abi->liborlo_toolkit_sql.so.$version
usr/lib/liborlo_toolkit_sql.so.$version"
headers="$(cd "$source" && { ls framework/request/include | sed 's|^|usr/include/orlo_core/|'
                             ls toolkit/include/Util | sed 's|^|usr/include/orlo_core/Util/|'; })"
expect_contents liborlo-core-dev "$(sort <<EOF2
$headers
usr/lib/cmake/orlo_core/orlo_coreConfig.cmake
usr/lib/cmake/orlo_core/orlo_coreConfigVersion.cmake
usr/lib/cmake/orlo_core/orlo_coreTargets.cmake
usr/lib/cmake/orlo_core/orlo_coreTargets-$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | tr A-Z a-z).cmake
usr/lib/liborlo_core.so->liborlo_core.so.$abi
usr/lib/liborlo_toolkit_sql.so->liborlo_toolkit_sql.so.$abi
usr/lib/pkgconfig/orlo_core.pc
usr/share/orlo_core/ORLO_DB.sql
EOF2
)"
expect_contents orlo-sync "usr/bin/orlo-sync"

# Depends: the package of each NEEDED library, versioned, and nothing else. GStreamer is
# only compiled against: its headers are the -dev package's, its runtime nobody's.
provider() {
  case "$1" in
    libc.so.6|libm.so.6|ld-linux-*) echo libc6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libmariadb.so.3) echo libmariadb3 ;;
    liborlo_core.so.$abi|liborlo_toolkit_sql.so.$abi) echo "$runtime" ;;
    *) echo "unknown:$1" ;;
  esac
}
expect_depends() {  # PACKAGE EXTRA_DEPENDS...
  local pkg="$1" unpacked="$work/check/$1" depends names needed want
  shift
  mkdir -p "$unpacked"
  step dpkg-deb -x "$(deb "$pkg")" "$unpacked"
  depends="$(dpkg-deb -f "$(deb "$pkg")" Depends)"
  names="$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)"
  needed="$(find "$unpacked" -type f -exec sh -c 'file -b "$1" | grep -q ^ELF' _ {} \; -print |
              xargs -r readelf -d | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)"
  want="$( { for lib in $needed; do provider "$lib"; done; printf '%s\n' "$@"; } |
             grep -vx -e "$pkg" -e "" | sort -u)"
  if [ "$names" != "$want" ]; then
    fail "$pkg: Depends: $depends; the NEEDED libraries ($(echo $needed)) call for: $(echo $want)"
  fi
  if echo "$names" | grep -E 'gstreamer|glib' | grep -vq -- '-dev$'; then
    fail "$pkg depends on the GStreamer runtime: $depends"
  fi
  # Every library dependency carries the least version its symbols need.
  for name in $names; do
    case "$name" in liborlo-*|rapidjson-dev|lib*-dev) continue ;; esac
    [[ ", $depends" == *", $name (>= "* ]] || fail "$pkg: $name has no version in $depends"
  done
  echo "$pkg: Depends: $depends"
}
expect_depends "$runtime"
expect_depends liborlo-core-dev "$runtime" rapidjson-dev libgstreamer1.0-dev libmariadb-dev
expect_depends orlo-sync
[ "$(dpkg-deb -f "$(deb orlo-sync)" Depends | grep -o "$runtime ([^)]*)")" = "$runtime (= $version)" ] ||
  fail "orlo-sync does not depend on $runtime of its own version"

# The packages unpacked side by side, as installed under another root.
root="$work/root"
mkdir -p "$root"
for pkg in "$runtime" liborlo-core-dev orlo-sync; do
  step dpkg-deb -x "$(deb "$pkg")" "$root"
done
run() { ${emulator[@]+"${emulator[@]}"} "$@"; }

mariadb --no-defaults --socket="$ORLO_DB_SOCKET" --user="$ORLO_DB_USER" < "$root/usr/share/orlo_core/ORLO_DB.sql"
mariadb --no-defaults --socket="$ORLO_DB_SOCKET" --user="$ORLO_DB_USER" \
  -e "DELETE FROM ORLO_DB.PeakValleyConfig WHERE pvcId = 7201"

cross=()
[ -n "$toolchain" ] && cross=(--toolchain "$toolchain" -DORLO_AARCH64_SYSROOT="$sysroot")
step cmake -S "$source/tests/consumer" -B "$work/host" -G "$generator" ${cross[@]+"${cross[@]}"} \
  -DCMAKE_PREFIX_PATH="$root/usr"
step cmake --build "$work/host"
out="$(run "$work/host/orlo_consumer" "$ORLO_DB_SOCKET" "$ORLO_DB_USER" 7201)"
[ "$out" = "period 7201 stored, rows 1" ] || fail "the host built on the packages printed: $out"
echo "host built on the packages: $out"

out="$(run "$root/usr/bin/orlo-sync" --version)"
echo "$out" | grep -qF "$version" || fail "the packaged orlo-sync printed: $out"
out="$(run "$root/usr/bin/orlo-sync" --check --payload /data topology "$source/examples/replies/topology.json")"
echo "packaged orlo-sync: $out"
