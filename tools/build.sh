#!/bin/bash
# Configures and builds everything into ./build. QV_WERROR=ON (as CI sets
# it) makes every compiler warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR="${QV_WERROR:-OFF}"
ninja -C build
