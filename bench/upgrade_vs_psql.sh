#!/bin/sh
# The whole upgrade against the field's own tools. bootstrap_qv_db_system
# upgrades a v13 database with TABLES more audited tables: the clone, the v14
# scripts, the generated audit and notification DDL and the result checks.
# The peer does the same work with createdb -T and psql -f of the same
# scripts and of the DDL the bootstrapper generated (kept from a first run).
# The two alternate (and swap who goes first) over ROUNDS rounds on a private
# cluster (bench/cluster.sh; QV_BENCH_FSYNC=on for a server as it really
# runs). Printed per round: both wall times, their ratio and the
# bootstrapper's own CPU share; then the medians.
#
#   bench/upgrade_vs_psql.sh [BUILD_DIR] [ROUNDS] [TABLES]   (defaults: build, 5, 1000)
# Runs as root (the bootstrapper then becomes the postgres account) or as the
# account that owns the cluster.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
tables=${3:-1000}
. "$root/bench/cluster.sh"
boot=$build/bootstrap_qv_db_system
[ -x "$boot" ] || { echo "no $boot: build the bootstrap_qv_db_system target" >&2; exit 1; }

ws=$work/ws
mkdir -p "$ws/tmp" "$work/ddl"
cp -r "$root/server/sql" "$ws/sql"
chmod -R a+rX "$ws"
chmod 1777 "$ws/tmp"
if [ "$(id -u)" = 0 ]; then chown postgres "$work/ddl"; fi

# conf NAME DATABASE TEMPLATE TARGET_VERSION SUPERUSER_SCRIPTS SCRIPTS...
conf() {
    name=$1 db=$2 template=$3 version=$4 superuser=$5
    shift 5
    {
        printf '[installation]\ninteractive = no\nkeep temp files = yes\n'
        printf 'bundles = $bundles$\ncore\n$bundles$\n'
        printf '[Quenvar defaults]\ndatabase owner alias = owner\n'
        printf 'groups = $groups$\nqv-logins\nqv-staff\n$groups$\n'
        printf '[user owner]\nname = qv-dbo\n[user postgres]\nname = postgres\n'
        printf '[server local]\nname = localhost\nport = 5432\n'
        printf 'template database = template1\nsuper user alias = postgres\n'
        printf '[database db]\nname = %s\nserver alias = local\n' "$db"
        printf 'template database = %s\ndrop target database = 1\n' "$template"
        printf 'transfer users = 0\nschema base directory = %s\n' "$ws/sql"
        [ -z "$superuser" ] || printf 'superuser schema = $superuser schema$\n%s\n$superuser schema$\n' "$superuser"
        printf 'schema = $schema$\n'
        for script in "$@"; do echo "$script"; done
        printf '$schema$\naudit disable = 0\naudit trail parent table = audit.audit_trail\n'
        printf 'audit trail table prefix = log_\naudit fields table = audit_fields\n'
        printf 'notification disable = 0\ntarget version = %s\n' "$version"
        printf '[bundle core]\ndatabase alias = db\nminimum postgresql version = 10.0\n'
        printf 'schema base directory = %s\nschema = $schema$\n$schema$\n' "$ws/sql"
    } >"$ws/$name"
    chmod 644 "$ws/$name"
}
bootstrap() {  # configuration file name
    env PGHOST="$work" QV_DB_PORT="$port" TMPDIR="$ws/tmp" \
        "$boot" "--conf-file=$ws/$1" "--log-file=$work/$1.log" --quiet >"$work/$1.out" 2>&1 || {
        echo "bootstrap_qv_db_system --conf-file=$1 failed:" >&2
        cat "$work/$1.out" >&2
        grep -E "ERROR|CRITICAL|EXCEPTION" "$work/$1.log" | tail -n 20 >&2
        exit 1
    }
}

v13_scripts="v13/owner/010-qv-structure.sql v13/owner/020-audit.sql v13/owner/030-i18n.sql
v13/owner/040-dem.sql v13/owner/050-clin.sql v13/owner/060-keyword-expansion.sql
v13/owner/070-registry.sql v13/owner/090-access.sql"
v14_scripts="v14/owner/010-dem-comm_channel.sql v14/owner/020-clin-episode-closed_when.sql
v14/owner/090-access.sql"
# shellcheck disable=SC2086
conf v13.conf bench_v13 template1 v13 v13/superuser/010-qv-base.sql $v13_scripts
# shellcheck disable=SC2086
conf v14.conf bench_v14 bench_v13 devel "" $v14_scripts

echo "building the v13 template with $tables more audited tables ..."
bootstrap v13.conf
awk -v n="$tables" 'BEGIN {
    print "set default_transaction_read_only to off;"
    print "set role \"qv-dbo\";"
    print "create schema bench;"
    for (i = 1; i <= n; i++) {
        printf "create table bench.t%d (pk serial primary key, label text not null, ", i
        printf "amount numeric, noted date) inherits (audit.audit_fields);\n"
        printf "insert into audit.audited_tables (schema, table_name) values (%s, %s);\n",
            "'\''bench'\''", "'\''t" i "'\''"
    }
}' >"$work/tables.sql"
peer_psql bench_v13 -v ON_ERROR_STOP=1 -f "$work/tables.sql" >/dev/null
echo "template: $(sql_value bench_v13 "select pg_size_pretty(pg_database_size('bench_v13'))")"

# a first upgrade warms the caches up and leaves the DDL the peer runs
rm -rf "${ws:?}/tmp/"*
bootstrap v14.conf
for ddl in audit-trail-schema.sql notification-schema.sql; do
    found=$(find "$ws/tmp" -name "$ddl" | head -n 1)
    [ -n "$found" ] || { echo "the bootstrapper left no $ddl" >&2; exit 1; }
    cp "$found" "$work/ddl/$ddl"
done
echo "generated DDL: $(cat "$work/ddl/"*.sql | grep -c ';$') lines ending a statement"

peer() {
    as_pg "$pgbin/createdb" -h "$work" -p "$port" -U postgres -O qv-dbo -E UTF8 -T bench_v13 \
        bench_v14
    set --
    for script in $v14_scripts; do set -- "$@" -f "$ws/sql/$script"; done
    PGOPTIONS="-c default_transaction_read_only=off" "$psql" -X -q \
        -h "$work" -p "$port" -U qv-dbo -d bench_v14 "$@" >/dev/null
    # a session of its own (the scripts' variables do not carry over), which
    # like the bootstrapper's runner goes on after a failing statement: the
    # generated DDL meets the log tables the template has already
    PGOPTIONS="-c default_transaction_read_only=off" "$psql" -X -q \
        -h "$work" -p "$port" -U qv-dbo -d bench_v14 \
        -f "$work/ddl/audit-trail-schema.sql" -f "$work/ddl/notification-schema.sql" \
        >/dev/null 2>"$work/peer.err" || true
}
run_one() {  # qv | peer -> elapsed nanoseconds and client CPU seconds on stdout
    as_pg "$pgbin/dropdb" -h "$work" -p "$port" -U postgres --if-exists bench_v14
    rm -rf "${ws:?}/tmp/"*
    times >"$work/times0"
    start=$(now_ns)
    if [ "$1" = qv ]; then bootstrap v14.conf; else peer; fi
    end=$(now_ns)
    times >"$work/times1"
    cpu0=$(children_cpu "$work/times0") cpu1=$(children_cpu "$work/times1")
    echo "$((end - start)) $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.6f", b - a }')"
}

ratios="" qv_walls="" peer_walls="" shares=""
i=1
while [ $i -le "$rounds" ]; do
    if [ $((i % 2)) = 1 ]; then
        q=$(run_one qv); p=$(run_one peer)
    else
        p=$(run_one peer); q=$(run_one qv)
    fi
    line=$(awk -v q="$q" -v p="$p" 'BEGIN { split(q, a, " "); split(p, b, " ")
        printf "%.2f %.2f %.3f %.0f", a[1] / 1e9, b[1] / 1e9, a[1] / b[1], 100 * a[2] / (a[1] / 1e9) }')
    set -- $line
    printf 'round %d: wall bootstrap %s s, peer %s s, ratio %s; bootstrap CPU %s%% of its wall\n' \
        "$i" "$1" "$2" "$3" "$4"
    qv_walls="$qv_walls $1" peer_walls="$peer_walls $2" ratios="$ratios $3" shares="$shares $4"
    i=$((i + 1))
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median wall: bootstrap $(median $qv_walls) s, peer (createdb -T + psql -f) $(median $peer_walls) s"
echo "median bootstrap CPU share: $(median $shares) %"
echo "median wall-time ratio bootstrap/peer: $(median $ratios)"
