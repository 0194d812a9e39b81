#!/bin/bash
# The demo end to end, three times: with a private cluster it starts, again in
# a fresh environment that asks for another port (it reuses the running
# cluster on its own port), and with PGHOST/PGPORT naming a server (that
# cluster). Each run must bootstrap both sample configurations; only the run
# that started the cluster tells how to stop it.
#   QV_BUILD_DIR: the build directory whose programs the demo runs
set -uo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
demo_dir="$(mktemp -d /tmp/qvdemo-XXXXXX)"
chmod 0755 "$demo_dir"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port="$(free_port)"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
cleanup() {
  QV_DEMO_DIR="$demo_dir" bash "$repo/tools/demo-cluster.sh" stop >/dev/null 2>&1
  rm -rf "$demo_dir"
}
trap cleanup EXIT

# run_demo NAME VAR=VALUE...: the demo in an environment of only these
run_demo() {
  local name="$1"; shift
  env -u PGHOST -u PGPORT -u QV_DB_PORT -u QV_DEMO_PORT QV_DEMO_DIR="$demo_dir" \
      QV_BUILD_DIR="$QV_BUILD_DIR" "$@" bash "$repo/tools/demo.sh" >"$demo_dir/$name.out" 2>&1
  local status=$?
  echo "--- $name (exit status $status)"
  cat "$demo_dir/$name.out"
  return $status
}
expect() {  # expect NAME TEXT: the output shows the text
  grep -qF -- "$2" "$demo_dir/$1.out" || fail "$1: no [$2]"
}
expect_not() {
  ! grep -qF -- "$2" "$demo_dir/$1.out" || fail "$1: unexpected [$2]"
}

run_demo first QV_DEMO_PORT="$port" || fail "first run: non-zero exit status"
expect first "started a private PostgreSQL cluster: socket directory $demo_dir/socket, port $port"
expect first "### exit status 0; log file: $demo_dir/logs/bootstrap-v14-upgrade.log"
expect first "Stop the private cluster with: QV_DEMO_DIR='$demo_dir' bash tools/demo-cluster.sh stop"
# it builds what it runs: the programs and plug-ins, no test program or benchmark
inputs="$(ninja -C "$QV_BUILD_DIR" -t inputs demo_programs)"
grep -q 'bootstrap_qv_db_system$' <<<"$inputs" || fail "demo_programs lacks the bootstrapper"
grep -q 'import_i18n_translations' <<<"$inputs" || fail "demo_programs lacks the plug-in"
if grep -qE '_test\.cpp|_bench\.cpp' <<<"$inputs"; then fail "demo_programs builds tests or benchmarks"; fi

run_demo again QV_DEMO_PORT="$(free_port)" || fail "second run: non-zero exit status"
expect again "reusing the private PostgreSQL cluster running on port $port"
expect again "### exit status 0; log file: $demo_dir/logs/bootstrap-v14-upgrade.log"
expect_not again "Stop the private cluster"

run_demo named PGHOST="$demo_dir/socket" PGPORT="$port" || fail "third run: non-zero exit status"
expect named "using the PostgreSQL server named by PGHOST/PGPORT: $demo_dir/socket, port $port"
expect named "### exit status 0"
expect_not named "Stop the private cluster"
expect_not named "private PostgreSQL cluster"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "demo: all runs passed"
