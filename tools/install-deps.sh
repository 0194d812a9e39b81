#!/bin/bash
# Installs the Debian 12 packages needed to build, test and demo the bootstrapper.
set -euo pipefail
packages=(
  build-essential g++ cmake ninja-build pkg-config ccache dpkg-dev file
  libpq-dev libfmt-dev libcurl4-openssl-dev libssl-dev libboost-stacktrace-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  postgresql postgresql-client binutils python3 util-linux procps locales time openssl
  pandoc graphviz groff man-db
  gettext libicu-dev python3-aiosmtpd media-types
  nlohmann-json3-dev
  libwxgtk3.2-dev xvfb xauth
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
