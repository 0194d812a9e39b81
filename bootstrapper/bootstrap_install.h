// Auditing, notifications and data import over the registered databases,
// and the temporary DDL files through which generated DDL is run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bootstrap_qv_db_system {

// Each runs the database's step of the same name on every registered
// database in turn; false at the first that fails.
bool bootstrap_auditing();
bool bootstrap_notifications();
bool import_data();

// Writes every element followed by ";" and a line feed into the file of
// that name in the system's temporary directory and gives its path. A file
// left there by an earlier run is replaced; a file of that name that this
// account cannot replace, or a symbolic link, is refused (absent).
std::optional<std::string> write_ddl_file(const std::string& file_name,
                                          const std::vector<std::string>& elements);

}  // namespace bootstrap_qv_db_system
