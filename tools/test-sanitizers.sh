#!/bin/bash
# The whole suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of its own (./build-sanitize): a memory
# error, a leak or undefined behaviour in any test or in any program a test
# starts fails the run. Run after tools/build.sh (the packages are in place).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build-sanitize
started=$(date +%s)
# the benchmarks are the ordinary build's business
cmake -G Ninja -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON -DQV_BENCH=OFF \
  -DQV_WERROR="${QV_WERROR:-OFF}" >/dev/null
ninja -C "$tree"
built=$(date +%s)

# The settings reach the programs the tests start as well. Locals stay on the
# machine stack (no detect_stack_use_after_return): the log's stack dump finds
# a frame's locals by their addresses.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export LSAN_OPTIONS="suppressions=$PWD/tools/sanitizer-suppressions.txt:print_suppressions=0"
(cd "$tree" && ctest --output-on-failure -j "$(nproc)" --timeout 1800)
echo "sanitizer leg: build $((built - started)) s, suite $(($(date +%s) - built)) s"
