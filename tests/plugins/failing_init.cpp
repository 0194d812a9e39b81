// Test plug-in whose own initialisation fails.
#include <stdexcept>

#include "qvTools.h"

extern "C" void qv_plugin_init() { throw std::runtime_error("failing_init refuses to start"); }

extern "C" int run(pg_conn*) { return 0; }
