# Installs the Debian packages that a build needs and the machine lacks.
# Usage: orlo_ensure_packages pkg...   (apt-get when root; otherwise prints the one line and fails)
orlo_ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing the project needs on Debian 12.
ORLO_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  rapidjson-dev libmariadb-dev libgstreamer1.0-dev libgtest-dev libbenchmark-dev
  mariadb-server-core mariadb-client-core
)
