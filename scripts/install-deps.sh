#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Does nothing when they are all present.
set -euo pipefail

packages=(g++ cmake make pkg-config
          libmariadb-dev mariadb-server mariadb-client php-cli
          libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev libjsoncpp-dev libcurl4-openssl-dev
          socat python3 openssl curl
          ccache lldb python3-lldb-14 clang libfuzzer-14-dev libclang-rt-14-dev
          libmicrohttpd-dev prometheus python3-jsonschema
          systemd logrotate chromium chromium-driver fonts-noto-cjk python3-pil python3-selenium)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root or install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
