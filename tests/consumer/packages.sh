#!/usr/bin/env bash
# Makes the Debian packages of a build tree (cpack -G DEB) and checks what a unit and an
# integrator get from them: each package's files, its copyright and changelog, Depends
# that name exactly the packages providing the NEEDED libraries of its programs and
# libraries, the man page against the program's help, and lintian. Then unpacks them into
# a scratch folder (dpkg-deb -x), loads the packaged schema into the private server,
# builds the consumer host against the unpacked files and runs it and the packaged
# orlo-sync. Last, as root, installs them with apt into a fresh Debian root made by
# debootstrap: the runtime and orlo-sync alone must bring the schema; the installed
# orlo-sync, run on a server of its own before the schema is loaded, names that file, and
# stores into it once it is loaded; the development
# package then keeps the schema's path. A cross build passes its toolchain and runs
# programs behind the emulator. Its fresh root gets the native build's packages
# (ORLO_NATIVE_BUILD, made there by cpack) and then its own arm64 ones, as an integrator
# installs both architectures' -dev packages: apt must remove nothing, and hosts are built
# there from the installed files natively and for arm64, with pkg-config and with CMake,
# as docs/integrating.md shows it.
# Usage: packages.sh BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR VERSION [TOOLCHAIN SYSROOT EMULATOR...]
# Exits 77 (skipped) after the other checks when not root, as only root can install, and
# where no private mount namespace can be made.
set -euo pipefail
build="$1" source="$2" work="$3" generator="$4" version="$5"
toolchain="${6:-}" sysroot="${7:-}"
emulator=("${@:8}")
source "$source/scripts/lib/deps.sh"
source "$source/scripts/lib/roots.sh"
source "$source/scripts/lib/elf.sh"
: "${ORLO_DB_SOCKET:?the private server is not running}" "${ORLO_DB_USER:?}"
abi="${version%.*}"
runtime="liborlo-core$abi"

# As root the fresh root's mounts stay in a namespace of this run's own. Where none can be
# made (a plain chroot, whose / is no mount point) the other checks still run and the fresh
# root is skipped with unshare's words. WORK_DIR is this script's alone: made afresh when it
# carries its marker, refused when it holds others' files.
no_namespace=""
if [ "$(id -u)" -eq 0 ]; then
  if no_namespace="$(unshare --mount --propagation private true 2>&1)"; then
    orlo_private_mounts "${BASH_SOURCE[0]}" "$@"
  else
    no_namespace="${no_namespace:-unshare --mount failed}"
  fi
fi
orlo_remove_owned "$work"
orlo_owned_dir "$work"
orlo_lock "$work"
log="$work/steps.log"
ORLO_STEPS_LOG="$log"
source "$source/scripts/lib/steps.sh"
fail() { echo "$*" >&2; exit 1; }

step cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out"
arch="$(dpkg --print-architecture)"
[ -n "$toolchain" ] && arch=arm64
deb() { echo "$work/out/$1_${version}_$arch.deb"; }
multiarch="$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)"
lib="usr/lib/$multiarch"
for pkg in "$runtime" liborlo-core-dev orlo-sync; do
  [ -f "$(deb "$pkg")" ] || fail "no package $(basename "$(deb "$pkg")"); made: $(ls "$work/out")"
  [ "$(dpkg-deb -f "$(deb "$pkg")" Architecture)" = "$arch" ] || fail "$pkg is not for $arch"
done

# The libraries and the development files install beside another architecture's.
for pkg in "$runtime" liborlo-core-dev; do
  [ "$(dpkg-deb -f "$(deb "$pkg")" Multi-Arch)" = same ] || fail "$pkg is not Multi-Arch: same"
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
docs() { printf 'usr/share/doc/%s/changelog.gz\nusr/share/doc/%s/copyright\n' "$1" "$1"; }
expect_contents "$runtime" "$lib/liborlo_core.so.$abi->liborlo_core.so.$version
$lib/liborlo_core.so.$version
$lib/liborlo_toolkit_sql.so.$abi->liborlo_toolkit_sql.so.$version
$lib/liborlo_toolkit_sql.so.$version
$(docs "$runtime")
usr/share/orlo_core/ORLO_DB.sql"
headers="$(cd "$source" && { ls framework/request/include | sed 's|^|usr/include/orlo_core/|'
                             ls toolkit/include/Util | sed 's|^|usr/include/orlo_core/Util/|'; })"
expect_contents liborlo-core-dev "$(sort <<EOF2
$headers
$lib/cmake/orlo_core/orlo_coreConfig.cmake
$lib/cmake/orlo_core/orlo_coreConfigVersion.cmake
$lib/cmake/orlo_core/orlo_coreTargets.cmake
$lib/cmake/orlo_core/orlo_coreTargets-$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | tr A-Z a-z).cmake
$lib/liborlo_core.so->liborlo_core.so.$abi
$lib/liborlo_toolkit_sql.so->liborlo_toolkit_sql.so.$abi
$lib/pkgconfig/orlo_core.pc
$(docs liborlo-core-dev)
EOF2
)"
expect_contents orlo-sync "usr/bin/orlo-sync
$(docs orlo-sync)
usr/share/doc/orlo-sync/orlo-sync.md
usr/share/man/man1/orlo-sync.1.gz"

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
  local pkg="$1" unpacked="$work/check/$1" depends names elves needed="" want
  shift
  mkdir -p "$unpacked"
  step dpkg-deb -x "$(deb "$pkg")" "$unpacked"
  depends="$(dpkg-deb -f "$(deb "$pkg")" Depends)"
  names="$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)"
  elves="$(find "$unpacked" -type f -exec sh -c 'file -b "$1" | grep -q ^ELF' _ {} \; -print)"
  # shellcheck disable=SC2086 # the package's paths hold no blanks
  [ -z "$elves" ] || needed="$(orlo_needed $elves)"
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
expect_depends liborlo-core-dev "$runtime" rapidjson-dev libgstreamer1.0-dev
expect_depends orlo-sync
[ "$(dpkg-deb -f "$(deb orlo-sync)" Depends | grep -o "$runtime ([^)]*)")" = "$runtime (= $version)" ] ||
  fail "orlo-sync does not depend on $runtime of its own version"
# docs/integrating.md shows a Release build's Depends; other build types may ask for more.
if [ "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")" = Release ]; then
  for pkg in "$runtime" liborlo-core-dev orlo-sync; do
    documented="$(sed -n "s/^| \`$pkg\` |.*| \`\(.*\)\` |\$/\1/p" "$source/docs/integrating.md")"
    [ "$documented" = "$(dpkg-deb -f "$(deb "$pkg")" Depends)" ] ||
      fail "docs/integrating.md gives the Depends of $pkg as: $documented; the package has: $(dpkg-deb -f "$(deb "$pkg")" Depends)"
  done
fi

# Each package's copyright is the project's, and its changelog's latest entry is this version.
for pkg in "$runtime" liborlo-core-dev orlo-sync; do
  doc="$work/check/$pkg/usr/share/doc/$pkg"
  cmp -s "$doc/copyright" "$source/cmake/debian/copyright" || fail "$pkg: its copyright is not cmake/debian/copyright"
  logged="$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l- -S Version)"
  [ "$logged" = "$version" ] || fail "$pkg: the latest changelog entry is $logged, the package $version"
done

# lintian, pedantic: no error, and no warning but these, each kept for its reason. The
# libraries and development files are Multi-Arch: same, in the multiarch folder.
accepted=(
  # CPack adds postinst and postrm calling ldconfig beside the trigger and cannot leave them out.
  "$runtime: maintscript-calls-ldconfig [postinst]"
  "$runtime: maintscript-calls-ldconfig [postrm]"
)
command -v lintian >/dev/null || fail "lintian is not installed (scripts/lib/deps.sh lists it)"
lintian --fail-on none --display-info --pedantic "$(deb "$runtime")" "$(deb liborlo-core-dev)" "$(deb orlo-sync)" \
  >"$work/lintian.txt" 2>>"$log" || fail "lintian failed: $(tail -n 5 "$log")"
grep -v '^N:' "$work/lintian.txt" || true
unexpected="$(sed -n 's/^[EW]: //p' "$work/lintian.txt" | grep -vxF -f <(printf '%s\n' "${accepted[@]}") || true)"
[ -z "$unexpected" ] || fail "lintian reports:
$unexpected"

# The packages unpacked side by side, as installed under another root.
root="$work/root"
mkdir -p "$root"
for pkg in "$runtime" liborlo-core-dev orlo-sync; do
  step dpkg-deb -x "$(deb "$pkg")" "$root"
done
run() { ${emulator[@]+"${emulator[@]}"} "$@"; }

# The man page covers the packaged program's help: every option the help names is in it.
man_page="$(gzip -dc "$root/usr/share/man/man1/orlo-sync.1.gz" | sed 's/\\-/-/g')"
grep -m 1 '^\.TH ' <<<"$man_page" | grep -qF "$version" || fail "the man page is not of orlo-sync $version"
for option in $(run "$root/usr/bin/orlo-sync" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$option" <<<"$man_page" || fail "the man page lacks $option"
done

# The schema, from the runtime package alone.
mariadb --no-defaults --socket="$ORLO_DB_SOCKET" --user="$ORLO_DB_USER" < "$work/check/$runtime/usr/share/orlo_core/ORLO_DB.sql"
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

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the packages are not installed into a fresh root (skipped)"
  exit 77
fi
if [ -n "$no_namespace" ]; then
  echo "SKIPPED: the packages are not installed into a fresh root: no private mount namespace here ($no_namespace)"
  exit 77
fi
native="${ORLO_NATIVE_BUILD:-}"
if [ -n "$toolchain" ] && [ ! -f "$native/CPackConfig.cmake" ]; then
  echo "SKIPPED: the arm64 packages are installed beside the native ones, and ORLO_NATIVE_BUILD names no native build tree (${native:-unset})"
  exit 77
fi

# A fresh Debian 12 root, made once per build tree from the machine's own mirror and
# unpacked for each run; what apt fetches in it is kept beside the tarball for the next run.
orlo_base_tarball "$work.cache" bookworm "" ""
fetched="$work.cache/archives"
mkdir -p "$fetched"
clean="$work/clean"
mkdir -p "$clean"
# Removed at exit once nothing is mounted under it: with both architectures' toolchains it
# holds more than a gigabyte.
drop_root() {
  [ -z "$(orlo_mounts_under "$(cd "$clean" && pwd -P)")" ] && rm -rf --one-file-system "$clean"
}
orlo_on_exit drop_root
orlo_on_exit orlo_release_root "$clean"
step orlo_run tar -C "$clean" --numeric-owner -xpf "$ORLO_TARBALL"
cp /etc/resolv.conf "$clean/etc/resolv.conf"
find "$fetched" -maxdepth 1 -name '*.deb' -exec cp {} "$clean/var/cache/apt/archives/" \;
mkdir -p "$clean/tmp/debs"
cp "$(deb "$runtime")" "$(deb liborlo-core-dev)" "$(deb orlo-sync)" "$clean/tmp/debs/"
cp "$source/examples/replies/peak-valley.json" "$clean/tmp/"
in_root() {
  orlo_run chroot "$clean" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}
keep_fetched() {
  find "$clean/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec mv -n {} "$fetched/" \;
}
packages_in_root() { in_root dpkg-query -W -f '${Package}:${Architecture}\n' | sort; }
# The private server's socket, reached from inside the root at the same path.
socket_into_root() {
  mkdir -p "$clean$(dirname "$1")"
  ln "$1" "$clean$1" 2>>"$log" || step mount --bind "$(dirname "$1")" "$clean$(dirname "$1")"
}

if [ -n "$toolchain" ]; then
  # Both architectures' packages, as an integrator installs them: the native ones first,
  # then the arm64 runtime and -dev beside them, each with apt's defaults.
  native_arch="$(dpkg --print-architecture)"
  step cpack -G DEB --config "$native/CPackConfig.cmake" -B "$work/native-out"
  for pkg in "$runtime" liborlo-core-dev; do
    cp "$work/native-out/${pkg}_${version}_$native_arch.deb" "$clean/tmp/debs/" ||
      fail "the native build made no ${pkg}_${version}_$native_arch.deb"
  done
  step in_root dpkg --add-architecture "$arch"
  step in_root apt-get update
  step in_root apt-get install -y "/tmp/debs/${runtime}_${version}_$native_arch.deb" \
    "/tmp/debs/liborlo-core-dev_${version}_$native_arch.deb"
  step in_root apt-get install -y "/tmp/debs/$(basename "$(deb "$runtime")")" "/tmp/debs/$(basename "$(deb liborlo-core-dev)")"
  keep_fetched
  removed="$(grep -E '^(Remove|Purge): ' "$clean/var/log/apt/history.log" || true)"
  [ -z "$removed" ] || fail "installing the $arch packages beside the $native_arch ones made apt remove: $removed"
  for pkg in "$runtime:$native_arch" "liborlo-core-dev:$native_arch" "$runtime:$arch" "liborlo-core-dev:$arch"; do
    grep -qx "$pkg" <<<"$(packages_in_root)" || fail "$pkg is not installed after both architectures' packages"
  done
  echo "liborlo-core-dev:$native_arch and liborlo-core-dev:$arch installed side by side; apt removed nothing"

  # Hosts built from the installed files alone, with the commands and the toolchain file
  # docs/integrating.md gives an integrator.
  step in_root apt-get install -y --no-install-recommends g++ make cmake pkgconf g++-aarch64-linux-gnu "pkgconf:$arch"
  keep_fetched
  guide="$source/docs/integrating.md"
  mkdir -p "$clean/tmp/host"
  cp "$source/tests/consumer/host.cpp" "$source/tests/consumer/CMakeLists.txt" "$clean/tmp/host/"
  awk '/^## Cross-building a host from the packages/ { section = 1 }
       section && /^```cmake$/ { inside = 1; next }
       inside && /^```$/ { exit }
       inside' "$guide" >"$clean/tmp/host/aarch64-linux-gnu.cmake"
  grep -q CMAKE_LIBRARY_ARCHITECTURE "$clean/tmp/host/aarch64-linux-gnu.cmake" ||
    fail "$guide shows no toolchain file under its heading Cross-building a host from the packages"
  built=(host:x86-64 host-arm64:aarch64 build/orlo_consumer:x86-64 build-arm64/orlo_consumer:aarch64)
  for command in 'g++ -std=c++17 -o host host.cpp $(pkg-config --cflags --libs orlo_core)' \
                 'aarch64-linux-gnu-g++ -std=c++17 -o host-arm64 host.cpp $(aarch64-linux-gnu-pkg-config --cflags --libs orlo_core)' \
                 'cmake -S . -B build && cmake --build build' \
                 'cmake -S . -B build-arm64 --toolchain aarch64-linux-gnu.cmake && cmake --build build-arm64'; do
    grep -qF -- "$command" "$guide" || fail "$guide does not give the command: $command"
    step in_root sh -c "cd /tmp/host && $command"
  done
  mariadb --no-defaults --socket="$ORLO_DB_SOCKET" --user="$ORLO_DB_USER" \
    -e "DELETE FROM ORLO_DB.PeakValleyConfig WHERE pvcId BETWEEN 7211 AND 7214"
  socket_into_root "$ORLO_DB_SOCKET"
  pvc=7211
  for entry in "${built[@]}"; do
    program="/tmp/host/${entry%%:*}" machine="${entry#*:}"
    kind="$(file -b "$clean$program")"
    [[ "$kind" == *"ELF 64-bit"*"$machine"* ]] || fail "$program is not for $machine: $kind"
    if [ "$machine" = aarch64 ]; then
      # The arm64 libraries it loads are the root's, installed from the packages.
      out="$("${emulator[0]}" -L "$clean" "$clean$program" "$ORLO_DB_SOCKET" "$ORLO_DB_USER" "$pvc")"
    else
      out="$(in_root "$program" "$ORLO_DB_SOCKET" "$ORLO_DB_USER" "$pvc")"
    fi
    [ "$out" = "period $pvc stored, rows 1" ] || fail "$program, built from the installed packages, printed: $out"
    echo "$program ($machine), built from the installed packages: $out"
    pvc=$((pvc + 1))
  done
  exit 0
fi
# With apt's defaults, as docs/integrating.md says to install them; the counts it gives
# are these.
guide="$source/docs/integrating.md"
documented_count() {  # WORDS
  grep -o "[0-9]\+ $1" "$guide" | head -n 1 | cut -d ' ' -f 1
}
before="$(packages_in_root)"
step in_root apt-get update
step in_root apt-get install -y "/tmp/debs/$(basename "$(deb "$runtime")")" "/tmp/debs/$(basename "$(deb orlo-sync)")"
keep_fetched
added="$(comm -13 <(echo "$before") <(packages_in_root))"
echo "$runtime and orlo-sync installed into a fresh root with $(grep -c . <<<"$added") packages: $(tr "\n" " " <<<"$added")"
[ "$(documented_count "packages on a minimal Debian 12 root")" = "$(grep -c . <<<"$added")" ] ||
  fail "$guide: $(documented_count "packages on a minimal Debian 12 root") packages on a minimal Debian 12 root; apt installed $(grep -c . <<<"$added")"

schema=/usr/share/orlo_core/ORLO_DB.sql
owner="$(in_root dpkg-query -S "$schema")" || fail "no package of the fresh root holds $schema"
[ "$owner" = "$runtime:$arch: $schema" ] || fail "$schema comes from: $owner"

# A server of its own, made from the installed schema alone, and the installed orlo-sync
# storing into it through the server's socket, reached from inside the root.
server="$source/scripts/lib/db-server"
stop_server() { "$server" down "$work/server" >/dev/null 2>&1; }
orlo_on_exit stop_server
# Started without the schema, so that the installed tool is seen before it is loaded.
: >"$work/no-schema.sql"
step "$server" up "$work/server" "$work/no-schema.sql"
socket="$(cat "$work/server/socket")"
socket_into_root "$socket"
# Before the schema is loaded, the installed tool names the installed schema's file.
status=0
out="$(in_root orlo-sync --no-defaults -S "$socket" -u "$(id -un)" --payload /data peak-valley /tmp/peak-valley.json 2>&1)" ||
  status=$?
[ "$status" -eq 2 ] && [[ "$out" == *"; the schema is not loaded: an administrator loads it (as root on the server's machine: "m*" < $schema)"* ]] ||
  fail "the installed orlo-sync, before the schema, exited $status and printed: $out"
[ -f "$clean$schema" ] || fail "the installed orlo-sync names $schema, which is not there"
echo "installed orlo-sync before the schema: ${out##*; }"
step "$server" client "$work/server" <"$clean$schema"
out="$(in_root orlo-sync --no-defaults -S "$socket" -u "$(id -un)" --payload /data peak-valley /tmp/peak-valley.json)" ||
  fail "the installed orlo-sync failed: $out"
[[ "$out" == "/tmp/peak-valley.json: 3 peak/valley periods; stored in 3 statements, "* ]] ||
  fail "the installed orlo-sync printed: $out"
rows="$("$server" client "$work/server" --batch --skip-column-names \
          -e "SELECT pvcId FROM ORLO_DB.PeakValleyConfig ORDER BY pvcId" | tr '\n' ' ')"
[ "$rows" = "21 22 23 " ] || fail "the server made from the installed schema holds the periods: $rows"
echo "installed orlo-sync: $out"

# The development package on top keeps the schema's path, which stays the runtime's.
before="$(packages_in_root)"
step in_root apt-get install -y "/tmp/debs/$(basename "$(deb liborlo-core-dev)")"
keep_fetched
added="$(comm -13 <(echo "$before") <(packages_in_root))"
more=$(($(grep -c . <<<"$added") - 1))
echo "liborlo-core-dev brings $more packages more"
[ "$(documented_count "packages more")" = "$more" ] ||
  fail "$guide: liborlo-core-dev brings $(documented_count "packages more") packages more; apt installed $more besides it"
[ "$(in_root dpkg-query -S "$schema")" = "$runtime:$arch: $schema" ] || fail "with liborlo-core-dev, $schema is not the runtime's"
