#!/bin/bash
# Sets up a fresh Debian 12 machine, builds, and runs the whole test suite
# against Debian's PostgreSQL 15; then the server-facing test programs against
# PostgreSQL 13, 14, 16, 17 and 18 (tools/test-majors.sh; QV_PG_MAJORS="" skips
# them, QV_PG_MAJORS="13 18" picks some); then the whole suite once more under
# AddressSanitizer and UndefinedBehaviorSanitizer (tools/test-sanitizers.sh;
# QV_SANITIZERS=0 skips it). The database tests start their own private
# PostgreSQL clusters. Every leg runs even when an earlier one failed, so one
# run shows all failures; the exit status is 1 when any leg failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
bash tools/check-without-wx.sh

failed=()
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1200) || failed+=("suite on PostgreSQL 15")
read -r -a majors <<<"${QV_PG_MAJORS-13 14 16 17 18}"
if [ ${#majors[@]} -gt 0 ]; then
  bash tools/test-majors.sh "${majors[@]}" || failed+=("other PostgreSQL majors")
fi
if [ "${QV_SANITIZERS:-1}" != 0 ]; then
  bash tools/test-sanitizers.sh || failed+=("sanitizer leg")
fi
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all legs passed"
