#!/bin/bash
# The demo: installs what is needed, builds, starts a private PostgreSQL
# cluster (unless PGHOST names a server), then bootstraps a fresh Quenvar
# database v13 and upgrades it to v14 with the sample configurations.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
bash tools/install-deps.sh
bash tools/build.sh

if [ -z "${PGHOST:-}" ]; then
  eval "$(bash tools/demo-cluster.sh start)"
  echo "private PostgreSQL cluster: socket directory $PGHOST, port $PGPORT"
else
  export QV_DB_PORT="${QV_DB_PORT:-${PGPORT:-5432}}"
  echo "using the PostgreSQL server named by PGHOST=$PGHOST (port $QV_DB_PORT)"
fi

# Run as root, the bootstrapper switches to the postgres account, which must
# read the configurations, scripts and plug-ins: stage a readable copy when
# the checkout is out of its reach.
workdir="$repo"
if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -r "$repo/etc/bootstrap-v13.conf"; then
  workdir="${QV_DEMO_DIR:-/var/tmp/quenvar-demo}/install"
  rm -rf "$workdir"
  mkdir -p "$workdir/server" "$workdir/build"
  cp -r etc "$workdir/"
  cp -r server/sql "$workdir/server/"
  cp -r build/plugins "$workdir/build/"
  cp build/bootstrap_qv_db_system "$workdir/build/"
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
  if "$repo/build/bootstrap_qv_db_system" --conf-file="$conf" --log-file="$log"; then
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
  echo "  psql -h '$PGHOST' -p '${QV_DB_PORT:-$PGPORT}' -U postgres quenvar_v14"
  [ -f "$repo/tools/demo-cluster.sh" ] && echo "Stop the private cluster with: bash tools/demo-cluster.sh stop"
fi
exit "$status"
