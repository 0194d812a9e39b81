// Test plug-in: counts its initialisations since it was loaded and remembers the
// connection that run() was handed.
#include <type_traits>

#include "qvTools.h"

namespace {
int inits_since_load = 0;
pg_conn* last_connection = nullptr;
}  // namespace

extern "C" void qv_plugin_init() { ++inits_since_load; }

extern "C" int run(pg_conn* conn) {
    last_connection = conn;
    return 0;
}

extern "C" int counting_import_inits() { return inits_since_load; }
extern "C" pg_conn* counting_import_last_connection() { return last_connection; }

static_assert(std::is_same_v<decltype(&run), qv_plugin_run_fn>);
static_assert(std::is_same_v<decltype(&qv_plugin_init), qv_plugin_init_fn>);
