// Directories, temporary file names and the standard directories.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qvBorg.h"
#include "qvExceptions.h"

namespace qvTools {

// ---------------------------------------------------------------------------
// Directories and files.

// Creates the directory with all missing parents; true also when it exists.
// A path that exists and is no directory fails with std::filesystem::filesystem_error;
// any other failure to create is ignored (callers check the directory if they need it).
bool mkdir(const std::string& directory);

// A full path name free in the directory at the time of the call; the file does
// not exist on return and nothing reserves the name. tmp_dir is used when it
// exists and is writable and searchable, else the system's temporary directory.
// prefix defaults to "quenvar-"; suffix absent or empty gives ".tmp", and one
// without a leading "." gets one.
std::string get_unique_filename(const std::optional<std::string>& prefix = std::nullopt,
                                const std::optional<std::string>& suffix = std::nullopt,
                                const std::optional<std::string>& tmp_dir = std::nullopt);

// ---------------------------------------------------------------------------
// Standard directories, shared by every qvPaths object of the process.

struct PathsState {
    std::string app_name;
    std::optional<std::string> home_dir;  // cached after the first read
    std::string local_base_dir;
    std::string working_dir;
    std::string user_config_dir;
    std::string system_config_dir;
    std::string system_app_data_dir;
    bool already_inited = false;
};

// What the path detection asks of a GUI toolkit; the wxWidgets edge
// (common/wx) supplies one, so this library never depends on the toolkit.
class cGuiToolkit {
  public:
    virtual ~cGuiToolkit() = default;
    // the toolkit application object's name
    virtual std::string app_name() const = 0;
    // the toolkit's standard directories
    virtual std::string user_config_dir() const = 0;
    virtual std::string config_dir() const = 0;
    virtual std::string data_dir() const = 0;
    // the toolkit's port ("wxGTK", "wxMSW", ...)
    virtual std::string port_name() const = 0;
};

class qvPaths : public qvBorg::cBorg<qvPaths, PathsState> {
  public:
    // The first construction in the process detects the paths (init_paths) and
    // may fail as init_paths does; later constructions detect nothing.
    explicit qvPaths(const std::optional<std::string>& app_name = std::nullopt,
                     const cGuiToolkit* wx = nullptr);

    // Detects all directories anew; gives true. Fails with std::invalid_argument
    // for an unusable home directory or configuration directory in it. With a
    // toolkit the directories are detected once more through its standard
    // paths, each keeping the plain value when the toolkit's is unusable
    // (except the user's configuration directory, whose failure propagates).
    bool init_paths(const std::optional<std::string>& app_name = std::nullopt,
                    const cGuiToolkit* wx = nullptr);

    // The user's home directory: readable, writable and searchable, else
    // std::invalid_argument "[qvPaths:home_dir]: invalid path [%s]". Read-only.
    std::string home_dir() const;

    const std::string& local_base_dir() const { return borg_state().local_base_dir; }
    void set_local_base_dir(std::string dir) { borg_state().local_base_dir = std::move(dir); }
    const std::string& working_dir() const { return borg_state().working_dir; }
    void set_working_dir(std::string dir) { borg_state().working_dir = std::move(dir); }

    // Validated on assignment: the path must be readable and searchable, else
    // std::invalid_argument "[qvPaths:<attribute>]: invalid path [%s]" and the
    // attribute keeps its value.
    const std::string& user_config_dir() const { return borg_state().user_config_dir; }
    void set_user_config_dir(const std::string& dir);
    const std::string& system_config_dir() const { return borg_state().system_config_dir; }
    void set_system_config_dir(const std::string& dir);
    const std::string& system_app_data_dir() const { return borg_state().system_app_data_dir; }
    void set_system_app_data_dir(const std::string& dir);

    bool already_inited() const { return borg_state().already_inited; }
    const std::string& app_name() const { return borg_state().app_name; }

  private:
    void log_paths(const std::string& started_as) const;
};

}  // namespace qvTools
