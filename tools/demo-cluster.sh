#!/bin/bash
# Starts (or reuses) the demo's private PostgreSQL cluster and prints the
# environment that points libpq and the bootstrapper at it:
#   eval "$(bash tools/demo-cluster.sh start)"      bash tools/demo-cluster.sh stop
# QV_DEMO_PORT is the port a new cluster listens on (54329); a cluster that is
# running already keeps its port, and the printed environment names that one.
# QV_DEMO_DIR is where the cluster lives (.pgdemo in the checkout, or
# /var/tmp/quenvar-demo when the server account cannot reach the checkout).
# QV_DEMO_STARTED=1 in the printed environment says that this call started it.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
port="${QV_DEMO_PORT:-54329}"
bindir="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"

run_as_service() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The server account must reach the cluster directory; a checkout under a
# private home directory is not reachable for it, so fall back to /var/tmp.
demo_dir="${QV_DEMO_DIR:-$repo/.pgdemo}"
if [ -z "${QV_DEMO_DIR:-}" ] && [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$repo"; then
  demo_dir="/var/tmp/quenvar-demo"
fi

case "${1:-start}" in
  start)
    mkdir -p "$demo_dir/socket"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$demo_dir" "$demo_dir/socket"; fi
    if [ ! -f "$demo_dir/data/PG_VERSION" ]; then
      run_as_service "$bindir/initdb" -D "$demo_dir/data" -U postgres -E UTF8 --locale=C \
        --auth-local=trust --auth-host=scram-sha-256 >"$demo_dir/initdb.log" 2>&1
    fi
    started=0
    if run_as_service "$bindir/pg_ctl" -D "$demo_dir/data" status >/dev/null 2>&1; then
      # the port it was started with, whatever QV_DEMO_PORT says now
      port="$(sed -n 4p "$demo_dir/data/postmaster.pid")"
    else
      run_as_service "$bindir/pg_ctl" -D "$demo_dir/data" -l "$demo_dir/server.log" -w \
        -o "-k $demo_dir/socket -p $port -c listen_addresses=''" start >/dev/null
      started=1
    fi
    echo "export PGHOST='$demo_dir/socket' PGPORT='$port' QV_DB_PORT='$port' QV_DEMO_DIR='$demo_dir' QV_DEMO_STARTED=$started"
    ;;
  stop)
    run_as_service "$bindir/pg_ctl" -D "$demo_dir/data" -m fast -w stop
    ;;
  *)
    echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
