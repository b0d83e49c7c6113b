# Installs the Debian packages that a build needs and the machine lacks.
# Usage: orlo_ensure_packages pkg...   (apt-get when root; otherwise prints the one line and fails)
# apt's and debconf's own output goes to a log, shown only when apt fails.
orlo_ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. As root, install them with:" >&2
    echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}" >&2
  local log
  log="$(mktemp)"
  if ! DEBIAN_FRONTEND=noninteractive apt-get update -qq -o DPkg::Lock::Timeout=600 >"$log" 2>&1 ||
     ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends \
       "${missing[@]}" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# What building and testing the project needs on Debian 12.
ORLO_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config dpkg-dev file man-db lintian debootstrap abigail-tools
  rapidjson-dev libmariadb-dev libgstreamer1.0-dev libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server-core mariadb-client-core
)

# What the AArch64 pass needs: the cross compiler, qemu-user to run its programs, and the
# arm64 twins of the libraries that install beside the native ones. libmariadb-dev is not
# co-installable across architectures; orlo_cross_sysroot unpacks it instead.
# libstdc++6 and libmariadb3 for arm64 let dpkg-shlibdeps name the arm64 packages' Depends
# (the cross compiler's own copies belong to no arm64 package).
ORLO_CROSS_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user file dpkg-dev
  libgstreamer1.0-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64 libmariadb3:arm64
)

orlo_ensure_cross_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "The arm64 architecture is not enabled; as root: dpkg --add-architecture arm64" >&2
      return 1
    fi
    dpkg --add-architecture arm64
    apt-get update -qq -o DPkg::Lock::Timeout=600
  fi
  orlo_ensure_packages "${ORLO_CROSS_PACKAGES[@]}"
}

# Usage: orlo_cross_sysroot DIR
# Unpacks libmariadb-dev:arm64, its runtime and whatever arm64 packages those need that
# the machine lacks into DIR (DIR/usr/lib/aarch64-linux-gnu, DIR/usr/include), and points
# the copied libmariadb.pc at DIR. Does nothing when DIR is complete already.
orlo_cross_sysroot() {
  local dir="$1" pkg deps=() debs
  [ -f "$dir/.complete" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir/debs"
  dir="$(cd "$dir" && pwd)"
  # The runtime's own dependencies, minus those installed for arm64 already.
  while read -r pkg; do
    case "$pkg" in *:arm64) ;; *) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || deps+=("$pkg")
  done < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
             --no-breaks --no-replaces --no-enhances --no-pre-depends \
             libmariadb-dev:arm64 | grep -v '^ ' | grep -v '^<' | sort -u)
  (cd "$dir/debs" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" libmariadb-dev:arm64 libmariadb3:arm64 \
      ${deps[@]+"${deps[@]}"} >/dev/null)
  for debs in "$dir"/debs/*.deb; do
    dpkg-deb -x "$debs" "$dir"
  done
  sed -i "s|^prefix=.*|prefix=$dir/usr|" "$dir/usr/lib/aarch64-linux-gnu/pkgconfig/libmariadb.pc"
  touch "$dir/.complete"
}

# What the arm64 unit pass (scripts/arm64-unit.sh) needs beside the cross build's packages.
# Its emulator comes from qemu-user-static, unpacked by orlo_qemu_static, never installed:
# installing it would register its interpreters with the machine's binfmt_misc.
ORLO_ARM64_UNIT_PACKAGES=(debootstrap tar pkg-config g++-aarch64-linux-gnu)

# Usage: orlo_qemu_static DIR   prints the path of qemu-aarch64-static from Debian's
# qemu-user-static, downloaded and unpacked into DIR/VERSION when that folder is incomplete.
orlo_qemu_static() {
  local dir="$1" version unpacked
  version="$(apt-cache show --no-all-versions qemu-user-static 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)"
  [ -n "$version" ] || { echo "apt knows no qemu-user-static package" >&2; return 1; }
  unpacked="$dir/${version//[:~]/_}"
  if [ ! -f "$unpacked/.complete" ]; then
    rm -rf "$unpacked"
    mkdir -p "$unpacked/debs"
    (cd "$unpacked/debs" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "qemu-user-static=$version" >/dev/null) ||
      return 1
    dpkg-deb -x "$unpacked"/debs/*.deb "$unpacked"
    rm -rf "$unpacked/debs"
    touch "$unpacked/.complete"
  fi
  printf '%s\n' "$unpacked/usr/bin/qemu-aarch64-static"
}

# Usage: orlo_apt_mirror [SUITE]   prints the URI of apt's first source of SUITE (default
# bookworm) with the main component, from sources in either format (one-line .list, deb822
# .sources). A suite the sources do not list comes from bookworm's URI: one Debian archive
# serves every suite.
orlo_apt_mirror() {
  orlo_apt_source "${1:-bookworm}" || orlo_apt_source bookworm
}

# Usage: orlo_apt_source SUITE   the URI of apt's first source of SUITE with main, or false.
orlo_apt_source() {
  local suite="$1" files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 1
  awk -v want="$suite" '
    function pick(types, uris, suites, comps,   n, s, i) {
      if (types !~ /(^| )deb( |$)/ || comps !~ /(^| )main( |$)/) return
      n = split(suites, s, " ")
      for (i = 1; i <= n; i++) if (s[i] == want) { split(uris, u, " "); print u[1]; found = 1; exit }
    }
    FNR == 1 { if (deb822) pick(t, u822, s822, c822); t = u822 = s822 = c822 = ""; deb822 = FILENAME ~ /\.sources$/ }
    deb822 && /^[ \t]*$/ { pick(t, u822, s822, c822); t = u822 = s822 = c822 = ""; next }
    deb822 && /^Types:/ { sub(/^Types:[ \t]*/, ""); t = $0 }
    deb822 && /^URIs:/ { sub(/^URIs:[ \t]*/, ""); u822 = $0 }
    deb822 && /^Suites:/ { sub(/^Suites:[ \t]*/, ""); s822 = $0 }
    deb822 && /^Components:/ { sub(/^Components:[ \t]*/, ""); c822 = $0 }
    !deb822 && $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      comps = ""
      for (j = i + 2; j <= NF; j++) comps = comps " " $j
      pick("deb", $i, $(i + 1), comps)
    }
    END { if (!found && deb822) pick(t, u822, s822, c822) }
  ' "${files[@]}" | head -n 1 | grep .
}
