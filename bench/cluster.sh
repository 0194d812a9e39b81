# Shared by the shell benchmarks (sourced, not run): a private PostgreSQL
# cluster for one benchmark run, reached over a Unix socket in a temporary
# directory, and the helpers the comparisons use. Starts the cluster with
# initdb/pg_ctl (as the postgres account when run as root) and removes it and
# the directory at exit. fsync and synchronous_commit are off so that the
# clients' own cost is what differs, not the disk; QV_BENCH_FSYNC=on runs the
# cluster as a real server runs, with both on (the data directory then lives
# under $QV_BENCH_DIR, default /tmp: put it on the disk to be measured).
#
# Sets: root, pgbin, work, port, qv_run_sql (from $build), psql.
# Needs: build (the build directory) set by the caller.

pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
qv_run_sql=$build/qv_run_sql
psql=$pgbin/psql
[ -x "$qv_run_sql" ] || { echo "no $qv_run_sql: build the qv_run_sql target" >&2; exit 1; }

fsync=${QV_BENCH_FSYNC:-off}
case $fsync in on | off) ;; *) echo "QV_BENCH_FSYNC must be on or off" >&2; exit 1 ;; esac
work=$(mktemp -d "${QV_BENCH_DIR:-/tmp}/qv-bench.XXXXXX")
as_pg() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
    as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
if [ "$(id -u)" = 0 ]; then chown postgres "$work"; chmod 755 "$work"; fi

port=$((20000 + $$ % 20000))
as_pg "$pgbin/initdb" -D "$work/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
as_pg "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
    -o "-k $work -p $port -c listen_addresses= -c fsync=$fsync -c synchronous_commit=$fsync" \
    start >/dev/null

echo "cluster: fsync=$fsync, synchronous_commit=$fsync; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# qv_run_sql's connection string and psql's options for database $1
qv_dsn() { echo "host=$work port=$port dbname=$1 user=postgres"; }
peer_psql() {  # db, then psql's own arguments
    db=$1; shift
    "$psql" -X -q -h "$work" -p "$port" -U postgres -d "$db" "$@"
}
# unaligned, tuples-only answer of one statement
sql_value() { "$psql" -X -A -t -h "$work" -p "$port" -U postgres -d "$1" -c "$2"; }

now_ns() { date +%s%N; }
# user + system seconds of the shell's finished children in a "times" output
children_cpu() {
    awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] }
                   printf "%.6f", n }' "$1"
}
median() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
