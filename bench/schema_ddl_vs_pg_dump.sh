#!/bin/sh
# qv_schema_ddl against pg_dump --schema-only on a database of N audited and
# notifying tables (every other one with its log table, every tenth a child
# of clin.clin_root_item): wall time and peak memory of both, alternating
# (and swapping who goes first) over several rounds on one private cluster
# (bench/cluster.sh); the medians of the per-round ratios are printed last.
#
#   bench/schema_ddl_vs_pg_dump.sh [BUILD_DIR] [ROUNDS] [TABLES]   (defaults: build, 5, 5000)
#
# Needs /usr/bin/time for the peak memory.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
tables=${3:-5000}
. "$root/bench/cluster.sh"
qv_schema_ddl=$build/qv_schema_ddl
[ -x "$qv_schema_ddl" ] || { echo "no $qv_schema_ddl: build the qv_schema_ddl target" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time" >&2; exit 1; }

db=schema
as_pg "$pgbin/createdb" -h "$work" -p "$port" -U postgres "$db"
awk -v n="$tables" 'BEGIN {
    q = "\047"
    print "create schema audit; create schema qv; create schema dem; create schema clin;"
    print "create table audit.audited_tables (pk serial primary key, schema name, table_name name);"
    print "create table audit.audit_fields (pk_audit serial primary key, row_version int not null default 0, modified_when timestamptz not null default now(), modified_by name not null default current_user);"
    print "create table audit.audit_trail (pk_audit serial primary key, orig_version int, orig_when timestamptz, orig_by name, orig_tableoid oid, audit_action text);"
    print "create table qv.notifying_tables (pk serial primary key, schema_name name, table_name name, signal name, carries_identity_pk boolean);"
    print "create table dem.identity (pk serial primary key);"
    print "create table clin.encounter (pk serial primary key, fk_patient int);"
    print "create table clin.episode (pk serial primary key, fk_encounter int);"
    print "create table clin.clin_root_item (pk_item serial primary key, fk_encounter int, fk_episode int, narrative text) inherits (audit.audit_fields);"
    print "create table clin.waiting_list (pk serial primary key);"
    print "create table dem.message_inbox (pk serial primary key);"
    split("fk_identity int,id_identity int,fk_patient int,fk_encounter int,fk_staff int", acc, ",")
    for (i = 0; i < n; i++) {
        t = "t" i
        if (i % 10 == 0)
            printf "create table clin.%s (value text, tags text[]) inherits (clin.clin_root_item);\n", t
        else
            printf "create table clin.%s (pk serial primary key, %s, value text, amount numeric, tags text[]) inherits (audit.audit_fields);\n", t, acc[i % 5 + 1]
        if (i % 2 == 0)
            printf "create table audit.log_%s (like clin.%s) inherits (audit.audit_trail);\n", t, t
        printf "insert into audit.audited_tables (schema, table_name) values (%sclin%s, %s%s%s);\n", q, q, q, t, q
        printf "insert into qv.notifying_tables (schema_name, table_name, signal) values (%sclin%s, %s%s%s, %s%s%s);\n", q, q, q, t, q, q, t, q
    }
}' >"$work/schema.sql"
PGOPTIONS="-c client_min_messages=warning" peer_psql "$db" -v ON_ERROR_STOP=1 -f "$work/schema.sql" >/dev/null
echo "database: $tables audited tables"

run_one() {  # tool -> elapsed nanoseconds and peak kB on stdout
    start=$(now_ns)
    if [ "$1" = qv ]; then
        /usr/bin/time -f %M -o "$work/mem" "$qv_schema_ddl" "--dsn=$(qv_dsn "$db")" \
            "--log-file=$work/qv_schema_ddl.log" >"$work/qv.out"
    else
        /usr/bin/time -f %M -o "$work/mem" "$pgbin/pg_dump" -s -h "$work" -p "$port" \
            -U postgres "$db" >"$work/pg.out"
    fi
    end=$(now_ns)
    echo "$((end - start)) $(tail -n 1 "$work/mem")"
}

ratios="" qv_mems="" pg_mems=""
i=1
while [ "$i" -le "$rounds" ]; do
    if [ $((i % 2)) = 1 ]; then
        q=$(run_one qv); p=$(run_one pg)
    else
        p=$(run_one pg); q=$(run_one qv)
    fi
    set -- $q $p
    ratio=$(awk -v a="$1" -v b="$3" 'BEGIN { printf "%.3f", a / b }')
    printf 'round %d: qv_schema_ddl %.3f s, %d kB; pg_dump -s %.3f s, %d kB; ratio %s\n' "$i" \
        "$(awk -v a="$1" 'BEGIN { print a / 1e9 }')" "$2" \
        "$(awk -v a="$3" 'BEGIN { print a / 1e9 }')" "$4" "$ratio"
    ratios="$ratios $ratio" qv_mems="$qv_mems $2" pg_mems="$pg_mems $4"
    i=$((i + 1))
done
echo "qv_schema_ddl output: $(wc -c <"$work/qv.out") bytes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median peak memory: qv_schema_ddl $(median $qv_mems) kB, pg_dump -s $(median $pg_mems) kB"
echo "median wall-time ratio qv_schema_ddl/pg_dump -s: $(median $ratios)"
