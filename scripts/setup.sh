# Sourced by the scripts in this folder: installs missing Debian packages and
# builds the project. Not meant to be run on its own.

root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ensure_packages PKG...: installs the packages that are not installed yet.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; then
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

# ensure_prometheus: installs Debian's prometheus, which the tests run as a
# program of their own inside their namespaces, and leaves its service
# stopped and disabled so that running the tests starts no server on the
# machine: during the install a policy-rc.d forbids every start (status 101;
# one already there is put back afterwards), and afterwards the unit is
# disabled and stopped wherever systemd runs.
ensure_prometheus() {
  local policy=/usr/sbin/policy-rc.d saved="" status=0
  if ! dpkg-query -W -f='${Status}' prometheus 2>/dev/null | grep -q 'install ok installed'; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "missing packages: prometheus (run as root to install it)" >&2
      return 1
    fi
    if [ -e "$policy" ]; then
      saved=$(mktemp /tmp/pim-policy-rc.d.XXXXXX) && cp -p "$policy" "$saved" || return 1
    fi
    printf '#!/bin/sh\n# pim-node: installing prometheus as a test tool; start nothing.\nexit 101\n' \
      >"$policy" && chmod 0755 "$policy"
    ensure_packages prometheus || status=$?
    if [ -n "$saved" ]; then
      mv -f "$saved" "$policy"
    else
      rm -f "$policy"
    fi
    [ "$status" -eq 0 ] || return "$status"
  fi
  [ "$(id -u)" -eq 0 ] || return 0
  if [ -d /run/systemd/system ]; then
    systemctl disable --now prometheus.service >/dev/null 2>&1 || true
  elif command -v systemctl >/dev/null; then
    # Without a running systemd only the enable links can be removed.
    systemctl disable prometheus.service >/dev/null 2>&1 || true
  fi
}

# nlohmann-json: pim-node --members reads the node's answer with it.
BUILD_PACKAGES=(cmake make g++ hostname nettle-dev nlohmann-json3-dev)
TEST_PACKAGES=(libgtest-dev libbenchmark-dev iproute2 util-linux)

# build DIR [CMAKE ARGS...]: configures and builds into DIR.
build() {
  local dir=$1
  shift
  cmake -S "$root_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >&2
  cmake --build "$dir" -j"$(nproc)" >&2
}
