#!/bin/bash
# Runs the test programs whose outcome depends on the server version against
# each other supported PostgreSQL major (Debian's 15 runs the whole suite in
# tools/test.sh), one major after another, two programs at a time. Prints one
# line per major; exits 1 if any test failed on any major.
#   bash tools/test-majors.sh [MAJOR...]         (default: 13 14 16 17 18)
#   QV_MAJOR_TESTS="a_test b_test" to run only these programs
# Expects a build in ./build; each program's output is kept in
# build/test-majors/<major>/<program>.log.
set -uo pipefail
cd "$(dirname "$0")/.."

majors=("$@")
[ ${#majors[@]} -gt 0 ] || majors=(13 14 16 17 18)

# every test program that talks to a server (through the private cluster or
# one of the fixtures built on it): the driver end to end, the database layer
# and services, the runner, the generators, the failure, signal and
# concurrency paths; the rest does not see the server's version
mapfile -t default_tests < <(grep -lE \
  'pg_cluster\.h|qvtest::cluster\(|generator_fixture\.h|qvPG2_sample_db\.h|qvPG2_test_util\.h|bootstrap_runner\.h' \
  tests/*_test.cpp | sed 's#^tests/##; s#\.cpp$##')
read -r -a tests <<<"${QV_MAJOR_TESTS:-${default_tests[*]}}"

builds=$(bash tools/pg-majors.sh "${majors[@]}") || {
  echo "test-majors: cannot install the server builds" >&2
  exit 1
}

# "[  PASSED  ] 12 tests." / "[  FAILED  ] 2 tests, listed below:"
count() { sed -n "s/^\[  $1  \] \([0-9]*\) tests\?[.,].*/\1/p" "$2" 2>/dev/null | tail -1; }

status=0
summary=()
while read -r major bindir; do
  logs=build/test-majors/$major
  rm -rf "$logs"
  mkdir -p "$logs"
  start=$SECONDS
  printf '%s\n' "${tests[@]}" |
    QV_TEST_PG_BINDIR=$bindir xargs -P 2 -I{} \
      sh -c 'timeout 1200 build/tests/{} >"$0/{}.log" 2>&1; echo $? >"$0/{}.rc"' "$logs"
  passed=0 failed=0 broken=()
  for t in "${tests[@]}"; do
    p=$(count PASSED "$logs/$t.log")
    f=$(count FAILED "$logs/$t.log")
    passed=$((passed + ${p:-0}))
    failed=$((failed + ${f:-0}))
    if [ "$(cat "$logs/$t.rc" 2>/dev/null)" != 0 ]; then
      broken+=("$t")
      [ -n "$f" ] || failed=$((failed + 1))  # crashed or timed out: no summary line
    fi
  done
  elapsed=$((SECONDS - start))
  line=$(printf 'PostgreSQL %s: %d passed, %d failed in %d programs (%d:%02d)' \
    "$major" "$passed" "$failed" "${#tests[@]}" $((elapsed / 60)) $((elapsed % 60)))
  if [ ${#broken[@]} -gt 0 ]; then
    status=1
    line+=" FAILED: ${broken[*]}"
    for t in "${broken[@]}"; do
      echo "---- PostgreSQL $major: $t ($logs/$t.log)"
      grep -E '^\[  FAILED  \]|Failure|error' "$logs/$t.log" | head -40
    done
  fi
  echo "$line"
  summary+=("$line")
done <<<"$builds"

# passed/failed cases of each program on each major
echo "==== test programs on each major (passed/failed)"
printf '%-32s' program
for major in $(cut -d' ' -f1 <<<"$builds"); do printf ' %7s' "$major"; done
echo
for t in "${tests[@]}"; do
  printf '%-32s' "$t"
  for major in $(cut -d' ' -f1 <<<"$builds"); do
    log=build/test-majors/$major/$t.log
    p=$(count PASSED "$log")
    f=$(count FAILED "$log")
    [ "$(cat "build/test-majors/$major/$t.rc" 2>/dev/null)" = 0 ] || f=${f:-X}
    printf ' %7s' "${p:-0}/${f:-0}"
  done
  echo
done
echo "==== server majors"
printf '%s\n' "${summary[@]}"
exit $status
