/*
 * Defines the version text from the QV_VERSION macro of qvVersion.h.
 */
#include "bootstrap_version.h"

#include "qvVersion.h"

namespace bootstrap_qv_db_system {
const char* const version_text = QV_VERSION;
}
