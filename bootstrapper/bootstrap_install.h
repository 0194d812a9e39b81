// Auditing, notifications and data import over the registered databases,
// and the temporary DDL files through which generated DDL is run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "generator_text.h"
#include "qvFiles.h"

namespace bootstrap_qv_db_system {

// Each runs the database's step of the same name on every registered
// database in turn; false at the first that fails.
bool bootstrap_auditing();
bool bootstrap_notifications();
bool import_data();

// A file of generated DDL in the run's private temporary directory, written
// element by element while a generator makes them (each followed by ";" and
// a line feed), so that the DDL of thousands of tables is never held whole.
// A file of that name that an earlier configuration file of the run left is
// replaced. Unless finished, the file is removed again when this goes.
class DdlFile {
  public:
    // absent when the file cannot be made (logged)
    static std::optional<DdlFile> create(const std::string& file_name);
    DdlFile(DdlFile&& other) noexcept;
    DdlFile& operator=(DdlFile&&) = delete;
    ~DdlFile();

    void add(std::string_view element) { writer_.add(element); }
    // the file's path; absent when it could not be written (logged, removed)
    std::optional<std::string> finish();

  private:
    DdlFile(std::string path, qvFiles::UniqueFd fd);
    std::string path_;  // empty once finished or moved from
    qvFiles::UniqueFd fd_;
    qvGeneratorText::ScriptWriter writer_;
};

// The run's private directory for temporary files: made on first use with
// mkdtemp below the system's temporary directory (TMPDIR), mode 0700, and
// named in the log. Absent when it cannot be made (logged).
std::optional<std::string> temp_ddl_directory();

// Removes the run's private directory: with its content, or only when it is
// empty (what a failed step left there stays for the administrator, and the
// directory is marked as kept).
void remove_temp_ddl_directory(bool with_content);
// Marks the run's private directory as left on purpose (kept files).
void keep_temp_ddl_directory();
// Removes the private directories of earlier runs that ended without
// removing them (killed): ours, older than this run, not locked by a live
// run, not marked as kept. Once per run.
void remove_abandoned_temp_directories();

}  // namespace bootstrap_qv_db_system
