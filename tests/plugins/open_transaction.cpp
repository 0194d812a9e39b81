// Test plug-in: opens a transaction, does some work in it and returns without
// committing, as a careless import script would.
#include <libpq-fe.h>

#include "qvTools.h"

extern "C" int run(pg_conn* conn) {
    PGresult* res = PQexec(conn, "begin; create table public.plugin_work (a int)");
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    return ok ? 0 : 1;
}
