#!/bin/bash
# Sets up a fresh Debian 12 machine, builds, and runs the whole test suite.
# The database tests start their own private PostgreSQL clusters.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
bash tools/check-without-wx.sh
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1200)
bash tools/test-sanitizers.sh
