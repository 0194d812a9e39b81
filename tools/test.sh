#!/bin/bash
# Sets up a fresh Debian 12 machine, builds, and runs the whole test suite
# against Debian's PostgreSQL 15, then the server-facing test programs against
# PostgreSQL 13, 14, 16, 17 and 18 (tools/test-majors.sh; QV_PG_MAJORS="" skips
# them, QV_PG_MAJORS="13 18" picks some). The database tests start their own
# private PostgreSQL clusters.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
bash tools/check-without-wx.sh
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1200)
read -r -a majors <<<"${QV_PG_MAJORS-13 14 16 17 18}"
if [ ${#majors[@]} -gt 0 ]; then
  bash tools/test-majors.sh "${majors[@]}"
fi
