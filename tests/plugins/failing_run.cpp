// Test plug-in whose import reports failure.
#include "qvTools.h"

extern "C" int run(pg_conn*) { return 3; }
