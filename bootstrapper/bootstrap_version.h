#pragma once

namespace bootstrap_qv_db_system {
// the program's version text, logged at start-up
extern const char* const version_text;
}  // namespace bootstrap_qv_db_system
