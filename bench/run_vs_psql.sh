#!/bin/sh
# Wall time of qv_run_sql against psql -X -q -f on the same 20,000-statement
# schema-and-data script, each on a fresh database of one private cluster
# reached over its Unix socket. The two alternate (and swap who goes first)
# over several rounds; the median ratio qv_run_sql / psql is printed last.
#
#   bench/run_vs_psql.sh [BUILD_DIR] [ROUNDS]      (defaults: build, 7)
#
# Starts its own cluster with initdb/pg_ctl (as the postgres account when run
# as root) and removes it at the end. fsync and synchronous_commit are off so
# that the clients' own cost is what differs, not the disk.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-7}
statements=20000
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
qv_run_sql=$build/qv_run_sql
[ -x "$qv_run_sql" ] || { echo "no $qv_run_sql: build the qv_run_sql target" >&2; exit 1; }

work=$(mktemp -d /tmp/qv-run-vs-psql.XXXXXX)
as_pg() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
    as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
[ "$(id -u)" = 0 ] && chown postgres "$work"

port=$((20000 + $$ % 20000))
as_pg "$pgbin/initdb" -D "$work/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
as_pg "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
    -o "-k $work -p $port -c listen_addresses= -c fsync=off -c synchronous_commit=off" \
    start >/dev/null

# the script: 500 tables, each with a comment, an index and 37 rows
script=$work/script.sql
awk -v n=$statements 'BEGIN {
    made = 0
    for (t = 0; made < n; t++) {
        printf "-- table %d\n", t
        printf "create table item_%d (\n\tpk integer primary key,\n\tnarrative text not null,\n\tsoap char(1) default (%s)\n);\n", t, "'\''s'\''"
        printf "comment on table item_%d is '\''items of kind %d; audited (later)'\'';\n", t, t
        printf "create index idx_item_%d on item_%d (narrative);\n", t, t
        made += 3
        for (r = 0; r < 37 && made < n; r++) {
            printf "insert into item_%d (pk, narrative) values (%d, '\''row %d: it'\'''\''s (a) b; c'\'');\n", t, r, r
            made++
        }
    }
}' >"$script"
count=$(grep -c ';$' "$script")
inserts=$(grep -c '^insert' "$script")
echo "script: $count statements, $(wc -c <"$script") bytes"

now_ns() { date +%s%N; }
run_one() {  # tool db -> elapsed nanoseconds on stdout
    tool=$1 db=$2
    as_pg "$pgbin/createdb" -h "$work" -p "$port" -U postgres "$db"
    start=$(now_ns)
    if [ "$tool" = qv ]; then
        "$qv_run_sql" "--dsn=host=$work port=$port dbname=$db user=postgres" \
            "--log-file=$work/qv_run_sql.log" "$script" >/dev/null
    else
        "$pgbin/psql" -X -q -h "$work" -p "$port" -U postgres -d "$db" -f "$script" >/dev/null
    fi
    end=$(now_ns)
    # every row arrived: neither tool may win by failing
    rows=$("$pgbin/psql" -X -A -t -h "$work" -p "$port" -U postgres -d "$db" -c \
        "select sum((xpath('/row/c/text()', query_to_xml(format('select count(*) as c from %I',
         relname), false, true, '')))[1]::text::int) from pg_class
         where relkind = 'r' and relname like 'item\\_%'")
    [ "$rows" = "$inserts" ] || { echo "$tool loaded $rows of $inserts rows" >&2; exit 1; }
    as_pg "$pgbin/dropdb" -h "$work" -p "$port" -U postgres "$db"
    echo $((end - start))
}

ratios=""
i=1
while [ $i -le "$rounds" ]; do
    if [ $((i % 2)) = 1 ]; then
        q=$(run_one qv "qv_$i"); p=$(run_one psql "psql_$i")
    else
        p=$(run_one psql "psql_$i"); q=$(run_one qv "qv_$i")
    fi
    ratio=$(awk -v q="$q" -v p="$p" 'BEGIN { printf "%.3f", q / p }')
    printf 'round %d: qv_run_sql %.3f s, psql %.3f s, ratio %s\n' "$i" \
        "$(awk -v x="$q" 'BEGIN { print x / 1e9 }')" "$(awk -v x="$p" 'BEGIN { print x / 1e9 }')" "$ratio"
    ratios="$ratios $ratio"
    i=$((i + 1))
done
median=$(printf '%s\n' $ratios | sort -n | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median wall-time ratio qv_run_sql/psql: $median"
