#!/bin/sh
# Wall time of qv_run_sql against psql -X -q -f on the same 20,000-statement
# schema-and-data script, each on a fresh database of one private cluster
# reached over its Unix socket. The two alternate (and swap who goes first)
# over several rounds; the median ratio qv_run_sql / psql is printed last.
# The clients' own CPU time (user + system) is shown beside it: unlike the
# wall time it hardly moves when other work shares the machine.
#
#   bench/run_vs_psql.sh [BUILD_DIR] [ROUNDS]      (defaults: build, 7)
#
# Runs on a private cluster of its own (bench/cluster.sh).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-7}
statements=20000
. "$root/bench/cluster.sh"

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

run_one() {  # tool db -> elapsed nanoseconds and client CPU seconds on stdout
    tool=$1 db=$2
    as_pg "$pgbin/createdb" -h "$work" -p "$port" -U postgres "$db"
    times >"$work/times0"  # in this shell: a command substitution would see no children
    start=$(now_ns)
    if [ "$tool" = qv ]; then
        "$qv_run_sql" "--dsn=host=$work port=$port dbname=$db user=postgres" \
            "--log-file=$work/qv_run_sql.log" "$script" >/dev/null
    else
        "$pgbin/psql" -X -q -h "$work" -p "$port" -U postgres -d "$db" -f "$script" >/dev/null
    fi
    end=$(now_ns)
    times >"$work/times1"
    cpu0=$(children_cpu "$work/times0") cpu1=$(children_cpu "$work/times1")
    # every row arrived: neither tool may win by failing
    rows=$("$pgbin/psql" -X -A -t -h "$work" -p "$port" -U postgres -d "$db" -c \
        "select sum((xpath('/row/c/text()', query_to_xml(format('select count(*) as c from %I',
         relname), false, true, '')))[1]::text::int) from pg_class
         where relkind = 'r' and relname like 'item\\_%'")
    [ "$rows" = "$inserts" ] || { echo "$tool loaded $rows of $inserts rows" >&2; exit 1; }
    as_pg "$pgbin/dropdb" -h "$work" -p "$port" -U postgres "$db"
    echo "$((end - start)) $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.6f", b - a }')"
}

ratios="" cpu_ratios=""
i=1
while [ $i -le "$rounds" ]; do
    if [ $((i % 2)) = 1 ]; then
        q=$(run_one qv "qv_$i"); p=$(run_one psql "psql_$i")
    else
        p=$(run_one psql "psql_$i"); q=$(run_one qv "qv_$i")
    fi
    line=$(awk -v q="$q" -v p="$p" 'BEGIN { split(q, a, " "); split(p, b, " ")
        printf "%.3f %.3f %.3f %.3f %.3f %.3f", a[1] / 1e9, b[1] / 1e9, a[1] / b[1],
               a[2], b[2], (b[2] > 0 ? a[2] / b[2] : 0) }')
    set -- $line
    printf 'round %d: wall qv_run_sql %s s, psql %s s, ratio %s; client CPU %s s, %s s\n' \
        "$i" "$1" "$2" "$3" "$4" "$5"
    ratios="$ratios $3" cpu_ratios="$cpu_ratios $6"
    i=$((i + 1))
done
echo "median client CPU ratio qv_run_sql/psql: $(median $cpu_ratios)"
echo "median wall-time ratio qv_run_sql/psql: $(median $ratios)"
