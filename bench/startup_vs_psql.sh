#!/bin/sh
# Start-up cost: qv_run_sql against psql -X -q -f on a script of one statement,
# so that connecting, preparing the session, running and disconnecting is all
# there is. The two alternate (and swap who goes first) over several rounds on
# one database of a private cluster (bench/cluster.sh); the median of the
# per-round ratios qv_run_sql / psql is printed last, with the median wall
# times and the clients' own CPU time (user + system).
#
#   bench/startup_vs_psql.sh [BUILD_DIR] [ROUNDS]      (defaults: build, 21)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-21}
. "$root/bench/cluster.sh"

db=startup
as_pg "$pgbin/createdb" -h "$work" -p "$port" -U postgres "$db"
script=$work/one.sql
echo "select 1;" >"$script"
# the first connection of a fresh server pays for caches: warm both up once
"$qv_run_sql" "--dsn=$(qv_dsn $db)" "--log-file=$work/qv_run_sql.log" "$script" >/dev/null
peer_psql "$db" -f "$script" >/dev/null

dsn=$(qv_dsn $db)
run_one() {  # tool -> elapsed nanoseconds and client CPU seconds on stdout
    times >"$work/times0"
    status=0 start=$(now_ns)
    if [ "$1" = qv ]; then
        "$qv_run_sql" "--dsn=$dsn" "--log-file=$work/qv_run_sql.log" "$script" >/dev/null ||
            status=$?
    else
        peer_psql "$db" -f "$script" >/dev/null || status=$?
    fi
    end=$(now_ns)
    times >"$work/times1"
    [ "$status" = 0 ] || { echo "$1 failed with status $status" >&2; exit 1; }
    cpu0=$(children_cpu "$work/times0") cpu1=$(children_cpu "$work/times1")
    echo "$((end - start)) $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.6f", b - a }')"
}

ratios="" qv_walls="" psql_walls="" qv_cpus="" psql_cpus=""
i=1
while [ $i -le "$rounds" ]; do
    if [ $((i % 2)) = 1 ]; then
        q=$(run_one qv); p=$(run_one psql)
    else
        p=$(run_one psql); q=$(run_one qv)
    fi
    line=$(awk -v q="$q" -v p="$p" 'BEGIN { split(q, a, " "); split(p, b, " ")
        printf "%.1f %.1f %.3f %.1f %.1f", a[1] / 1e6, b[1] / 1e6, a[1] / b[1], a[2] * 1e3, b[2] * 1e3 }')
    set -- $line
    printf 'round %d: wall qv_run_sql %s ms, psql %s ms, ratio %s; client CPU %s ms, %s ms\n' \
        "$i" "$1" "$2" "$3" "$4" "$5"
    qv_walls="$qv_walls $1" psql_walls="$psql_walls $2" ratios="$ratios $3"
    qv_cpus="$qv_cpus $4" psql_cpus="$psql_cpus $5"
    i=$((i + 1))
done
echo "log lines of one qv_run_sql start: $(wc -l <"$work/qv_run_sql.log")"
echo "median wall: qv_run_sql $(median $qv_walls) ms, psql $(median $psql_walls) ms"
echo "median client CPU: qv_run_sql $(median $qv_cpus) ms, psql $(median $psql_cpus) ms"
echo "median wall-time ratio qv_run_sql/psql: $(median $ratios)"
