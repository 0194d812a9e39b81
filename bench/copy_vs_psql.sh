#!/bin/sh
# \copy of a large text file: qv_run_sql against psql -X -q -f running the same
# one-line script ("\copy ... from '<file>' with (format text)") into a fresh
# table of a private cluster (bench/cluster.sh). Each run goes through
# /usr/bin/time for the client's CPU time and peak memory (maximum resident
# set size). The two alternate (and swap who goes first) over several rounds;
# the median of the per-round wall-time ratios qv_run_sql / psql is printed
# last. One more run of each on a file a tenth of the size shows whether the
# peak memory follows the file size.
#
#   bench/copy_vs_psql.sh [BUILD_DIR] [ROUNDS] [ROWS]   (defaults: build, 5, 1000000)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
rows=${3:-1000000}
timer=/usr/bin/time
[ -x "$timer" ] || { echo "no $timer: install the time package" >&2; exit 1; }
. "$root/bench/cluster.sh"

db=copybench
as_pg "$pgbin/createdb" -h "$work" -p "$port" -U postgres "$db"

# text rows of about 68 bytes: id, label, note, date
make_data() {  # rows file
    awk -v n="$1" 'BEGIN {
        for (i = 1; i <= n; i++)
            printf "%d\tlabel %07d\tnote on row %d, filler text\t2024-%02d-%02d\n",
                   i, i % 9999991, i, i % 12 + 1, i % 28 + 1
    }' >"$2"
}
make_script() {  # data file, script file
    printf '%s\n' "\\copy bench_rows (id, label, note, created) from '$1' with (format text)" >"$2"
}
data=$work/rows.tsv small=$work/rows-small.tsv
make_data "$rows" "$data"
make_data $((rows / 10)) "$small"
make_script "$data" "$work/copy.sql"
make_script "$small" "$work/copy-small.sql"
echo "data: $rows rows, $(wc -c <"$data") bytes"

dsn=$(qv_dsn $db)
# tool script expected-rows -> wall ms, CPU ms, peak KB on stdout
run_one() {
    tool=$1 script=$2 expected=$3
    sql_value "$db" "drop table if exists bench_rows;
        create table bench_rows (id integer, label text, note text, created date)" >/dev/null 2>&1
    status=0 start=$(now_ns)
    if [ "$tool" = qv ]; then
        "$timer" -f "%U %S %M" -o "$work/time.out" "$qv_run_sql" "--dsn=$dsn" \
            "--log-file=$work/qv_run_sql.log" "$script" >/dev/null || status=$?
    else
        "$timer" -f "%U %S %M" -o "$work/time.out" "$psql" -X -q -h "$work" -p "$port" \
            -U postgres -d "$db" -f "$script" >/dev/null || status=$?
    fi
    end=$(now_ns)
    [ "$status" = 0 ] || { echo "$tool failed with status $status" >&2; exit 1; }
    # every row arrived: neither tool may win by failing
    loaded=$(sql_value "$db" "select count(*) from bench_rows")
    [ "$loaded" = "$expected" ] || { echo "$tool loaded $loaded of $expected rows" >&2; exit 1; }
    awk -v ns=$((end - start)) 'END { printf "%.1f %.1f %d", ns / 1e6, ($1 + $2) * 1e3, $3 }' \
        "$work/time.out"
}

ratios="" qv_walls="" psql_walls="" cpu_ratios="" qv_peak=0 psql_peak=0
i=1
while [ $i -le "$rounds" ]; do
    if [ $((i % 2)) = 1 ]; then
        q=$(run_one qv "$work/copy.sql" "$rows"); p=$(run_one psql "$work/copy.sql" "$rows")
    else
        p=$(run_one psql "$work/copy.sql" "$rows"); q=$(run_one qv "$work/copy.sql" "$rows")
    fi
    line=$(awk -v q="$q" -v p="$p" 'BEGIN { split(q, a, " "); split(p, b, " ")
        printf "%.1f %.1f %.3f %.1f %.1f %.3f %d %d", a[1], b[1], a[1] / b[1], a[2], b[2],
               (b[2] > 0 ? a[2] / b[2] : 0), a[3], b[3] }')
    set -- $line
    printf 'round %d: wall qv_run_sql %s ms, psql %s ms, ratio %s; CPU %s ms, %s ms; peak %s KB, %s KB\n' \
        "$i" "$1" "$2" "$3" "$4" "$5" "$7" "$8"
    qv_walls="$qv_walls $1" psql_walls="$psql_walls $2" ratios="$ratios $3"
    cpu_ratios="$cpu_ratios $6"
    [ "$7" -gt "$qv_peak" ] && qv_peak=$7
    [ "$8" -gt "$psql_peak" ] && psql_peak=$8
    i=$((i + 1))
done
qs=$(run_one qv "$work/copy-small.sql" $((rows / 10)))
ps=$(run_one psql "$work/copy-small.sql" $((rows / 10)))

echo "peak memory, $rows rows: qv_run_sql $qv_peak KB, psql $psql_peak KB," \
    "ratio $(awk -v a=$qv_peak -v b=$psql_peak 'BEGIN { printf "%.2f", a / b }')"
echo "peak memory, $((rows / 10)) rows: qv_run_sql ${qs##* } KB, psql ${ps##* } KB"
echo "median wall: qv_run_sql $(median $qv_walls) ms, psql $(median $psql_walls) ms"
echo "median client CPU ratio qv_run_sql/psql: $(median $cpu_ratios)"
echo "median wall-time ratio qv_run_sql/psql: $(median $ratios)"
