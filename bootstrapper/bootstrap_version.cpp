#include "bootstrap_version.h"

namespace bootstrap_qv_db_system {
const char* const version_text = "0.1.0";
}
