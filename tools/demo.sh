#!/bin/bash
# The demo: installs what is needed, builds the bootstrapper and its data
# import plug-ins, then bootstraps a fresh Quenvar database v13 and upgrades it
# to v14 with the sample configurations.
#
# The server: the one PGHOST and/or PGPORT name (PGPORT alone: the local
# server's socket on that port), else a private cluster (tools/demo-cluster.sh)
# on port QV_DEMO_PORT (54329), started on first use and reused afterwards on
# the port it runs on. QV_BUILD_DIR is the build directory (build).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
build="${QV_BUILD_DIR:-$repo/build}"
bash tools/install-deps.sh
# only what the demo runs, not the tests and benchmarks
if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$build" demo_programs

started=0
stop_command="bash tools/demo-cluster.sh stop"
[ -n "${QV_DEMO_DIR:-}" ] && stop_command="QV_DEMO_DIR='$QV_DEMO_DIR' $stop_command"
if [ -n "${PGHOST:-}" ] || [ -n "${PGPORT:-}" ]; then
  export QV_DB_PORT="${QV_DB_PORT:-${PGPORT:-5432}}"
  echo "using the PostgreSQL server named by PGHOST/PGPORT: ${PGHOST:-the local socket}, port $QV_DB_PORT"
else
  eval "$(bash tools/demo-cluster.sh start)"
  started="$QV_DEMO_STARTED"
  if [ "$started" -eq 1 ]; then
    echo "started a private PostgreSQL cluster: socket directory $PGHOST, port $PGPORT"
  else
    echo "reusing the private PostgreSQL cluster running on port $PGPORT (socket directory $PGHOST)"
  fi
fi

# The configurations name the schema and the plug-ins relative to the working
# directory (server/sql, build/plugins). Run as root, the bootstrapper switches
# to the postgres account, which must read them: stage a readable copy when
# the checkout is out of its reach, or when the build is elsewhere.
workdir="$repo"
if [ "$build" != "$repo/build" ] ||
   { [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -r "$repo/etc/bootstrap-v13.conf"; }; then
  workdir="${QV_DEMO_DIR:-/var/tmp/quenvar-demo}/install"
  rm -rf "$workdir"
  mkdir -p "$workdir/server" "$workdir/build"
  cp -r etc "$workdir/"
  cp -r server/sql "$workdir/server/"
  cp -r "$build/plugins" "$workdir/build/"
  chmod -R a+rX "$workdir"
  echo "staged the installation files in $workdir"
fi
logdir="${QV_DEMO_DIR:-$repo/.pgdemo}/logs"
mkdir -p "$logdir"
cd "$workdir"

status=0
for conf in etc/bootstrap-v13.conf etc/bootstrap-v14-upgrade.conf; do
  log="$logdir/$(basename "$conf" .conf).log"
  echo
  echo "### bootstrap_qv_db_system --conf-file=$conf"
  if "$build/bootstrap_qv_db_system" --conf-file="$conf" --log-file="$log"; then
    echo "### exit status 0; log file: $log"
  else
    status=$?
    echo "### exit status $status; log file: $log"
    break
  fi
done
echo
if [ "$status" -eq 0 ]; then
  echo "The databases quenvar_v13 and quenvar_v14 are on the server; connect with"
  echo "  psql ${PGHOST:+-h '$PGHOST' }-p '$QV_DB_PORT' -U postgres quenvar_v14"
  if [ "$started" -eq 1 ]; then
    echo "Stop the private cluster with: $stop_command"
  fi
fi
exit "$status"
