// The database access layer over libpq: connections and their sessions, the
// read-only pool, cursors with client-side parameter rendering, row records,
// the error categories, query lists, catalogue lookups and schema identity.
#pragma once

#include "qvPG2_connection.h"
#include "qvPG2_errors.h"
#include "qvPG2_open.h"
#include "qvPG2_queries.h"
#include "qvPG2_values.h"

// server checks, database services, binary transfer and value helpers
#include "qvPG2_services.h"
