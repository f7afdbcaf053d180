#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the demo need.
# Installs only what is missing; runs `apt-get update` first only when it must install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-system1.81-dev libboost-thread1.81-dev
  libboost-filesystem1.81-dev libboost-regex1.81-dev libboost-date-time1.81-dev
  libsqlite3-dev sqlite3 libssl-dev openssl libxml2-dev libxslt1-dev
  libcurl4-openssl-dev curl libmimetic-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  procps
  python3
  python3-aiosmtpd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
