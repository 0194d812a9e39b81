// Standard directories, directory creation and temporary file names.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "qvFiles.h"
#include "qvLog2.h"
#include "qvTools.h"

#ifndef QV_INSTALL_PREFIX
// The install prefix falls back to /usr/local when the build defines none; init_paths looks for
// the system-wide application data directory at <prefix>/share/<app name>.
#define QV_INSTALL_PREFIX "/usr/local"
#endif

namespace fs = std::filesystem;

namespace qvTools {

namespace {

// The logger is fetched by name on every call instead of being kept in a static; the update check
// asks for the same "qv.tools" name.
qvLog2::Logger& log() { return qvLog2::get_logger("qv.tools"); }

// The path by which the program was started (its argv[0]).
std::string start_path() {
    // /proc/self/cmdline holds the arguments separated by NUL bytes, so the text before the first
    // NUL is argv[0]; for "qv\0--debug\0" that is "qv". A failed read gives an empty text and
    // falls through to the executable link.
    const std::string cmdline = qvFiles::read_file("/proc/self/cmdline").value_or("");
    // With no NUL, find gives npos and substr takes the whole text.
    if (std::string argv0 = cmdline.substr(0, cmdline.find('\0')); !argv0.empty()) return argv0;
    std::error_code ec;
    // If the link cannot be read either, the empty result makes init_paths use "." as the start
    // directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// "~" expanded the way the shell does it; "~" itself when that is impossible.
std::string expand_tilde() {
    // An empty HOME counts as set and gives the root directory rather than falling through to the
    // password database.
    if (const char* home = std::getenv("HOME")) return *home ? home : "/";
    // Without HOME, the password entry of the real user id supplies the home directory.
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    // The literal "~" is the failure signal that home_dir tests for before trying USERPROFILE.
    return "~";
}

// An empty path fails without a system call; access checks the permissions against the real user
// and group ids.
bool accessible(const std::string& path, int mode) {
    return !path.empty() && ::access(path.c_str(), mode) == 0;
}

// The logged and the thrown text are identical; attribute "home_dir" and path "/x" give
// "[qvPaths:home_dir]: invalid path [/x]". init_paths relies on the std::invalid_argument type to
// choose its fallbacks.
[[noreturn]] void invalid_path(const char* attribute, const std::string& path) {
    const std::string msg =
        qvLog2::format("[%s:%s]: invalid path [%s]", {"qvPaths", attribute, path});
    log().error(msg);
    throw std::invalid_argument(msg);
}

}  // namespace

// ---------------------------------------------------------------------------

bool mkdir(const std::string& directory) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    // create_directories reports no error both when it created the path and when the directory was
    // already there.
    if (!ec) return true;
    // Only an existing non-directory throws; a permission or other creation error still returns
    // true, which is why init_paths validates the directory right after creating it.
    if (fs::exists(directory) && !fs::is_directory(directory))
        throw fs::filesystem_error("cannot create directory", directory,
                                   std::make_error_code(std::errc::file_exists));
    return true;
}

std::string get_unique_filename(const std::optional<std::string>& prefix,
                                const std::optional<std::string>& suffix,
                                const std::optional<std::string>& tmp_dir) {
    std::string dir;
    // The directory must be writable and searchable, because mkstemps has to create a file inside
    // it.
    if (tmp_dir && fs::is_directory(*tmp_dir) && accessible(*tmp_dir, W_OK | X_OK)) {
        dir = *tmp_dir;
    } else {
        // The message is logged only when a directory was requested and rejected, not when none
        // was given.
        if (tmp_dir) log().info("cannot find temporary dir [%s], using system default", *tmp_dir);
        dir = fs::temp_directory_path().string();
    }
    std::string tail = suffix.value_or("");
    // The suffix is normalised so that "log" becomes ".log", and an absent or empty suffix becomes
    // ".tmp".
    if (tail.empty()) tail = ".tmp";
    if (tail.front() != '.') tail.insert(0, ".");

    // The six X's must sit directly before the suffix, because mkstemps replaces exactly the six
    // characters that precede the last tail.size() characters; the defaults give e.g.
    // "/tmp/quenvar-XXXXXX.tmp".
    std::string name = (fs::path(dir) / (prefix.value_or("quenvar-") + "XXXXXX" + tail)).string();
    // mkstemps rewrites the X's in name's buffer in place and returns -1 with errno set on
    // failure, which becomes the system_error.
    if (!qvFiles::UniqueFd(::mkstemps(name.data(), static_cast<int>(tail.size()))))
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a temporary file in [" + dir + "]");
    ::unlink(name.c_str());
    // The file was unlinked above, so only the generated name leaves this function.
    return name;
}

// ---------------------------------------------------------------------------

qvPaths::qvPaths(const std::optional<std::string>& app_name, const cGuiToolkit* wx) {
    // All qvPaths objects share one state through borg_state, so only the first construction
    // detects the paths. The flag is set only after init_paths returns, so a construction that
    // throws leaves it false and the next construction tries again.
    if (borg_state().already_inited) return;
    init_paths(app_name, wx);
    borg_state().already_inited = true;
}

std::string qvPaths::home_dir() const {
    PathsState& st = borg_state();
    // The cache is shared state, so this const method still writes it below.
    if (st.home_dir) return *st.home_dir;
    std::string home = expand_tilde();
    // The "~" sentinel from expand_tilde means neither HOME nor the password database gave a
    // directory.
    if (home == "~") {
        log().error("this platform does not expand ~ properly");
        if (const char* profile = std::getenv("USERPROFILE"))
            home = profile;
        else
            log().error("cannot access $USERPROFILE in environment");
    }
    if (!accessible(home, R_OK | W_OK | X_OK)) invalid_path("home_dir", home);
    // The value is cached only after it passes the check, so a failing lookup is repeated on every
    // call.
    st.home_dir = home;
    return home;
}

void qvPaths::set_user_config_dir(const std::string& dir) {
    // The check asks for read and search permission only, not write; on failure the attribute
    // keeps its previous value because the throw comes before the assignment.
    if (!accessible(dir, R_OK | X_OK)) invalid_path("user_config_dir", dir);
    borg_state().user_config_dir = dir;
}

void qvPaths::set_system_config_dir(const std::string& dir) {
    if (!accessible(dir, R_OK | X_OK)) invalid_path("system_config_dir", dir);
    borg_state().system_config_dir = dir;
}

void qvPaths::set_system_app_data_dir(const std::string& dir) {
    if (!accessible(dir, R_OK | X_OK)) invalid_path("system_app_data_dir", dir);
    borg_state().system_app_data_dir = dir;
}

bool qvPaths::init_paths(const std::optional<std::string>& app_name, const cGuiToolkit* wx) {
    auto& lg = log();
    PathsState& st = borg_state();
    if (!wx) lg.debug("GUI toolkit not available");
    lg.debug("detecting paths directly");

    const std::string started_as = start_path();
    if (app_name) {
        st.app_name = *app_name;
        lg.info("app name passed in as [%s]", st.app_name);
    } else {
        st.app_name = qvLog2::program_base_name(started_as);
        lg.info("app name detected as [%s]", st.app_name);
    }

    // The cached home is dropped so that this detection reads the environment anew.
    st.home_dir.reset();

    std::error_code ec;
    // For a start path of "/opt/qv/bin/qv" this is "/opt/qv/bin"; for a bare "qv" it is empty and
    // "." is made absolute against the working directory. Errors in ec are not checked and leave
    // an empty path.
    const fs::path start_dir = fs::path(started_as).parent_path();
    st.local_base_dir =
        fs::absolute(start_dir.empty() ? fs::path(".") : start_dir, ec).lexically_normal().string();
    // The trailing slash that normalisation can leave, as in "/a/b/." becoming "/a/b/", is
    // dropped, but a lone "/" is kept.
    if (st.local_base_dir.size() > 1 && st.local_base_dir.back() == '/')
        st.local_base_dir.pop_back();
    // If the current directory cannot be read, ec is set and the working directory becomes empty.
    st.working_dir = fs::current_path(ec).string();

    // A home of "/home/u" and app name "qv" give "/home/u/.qv"; an unusable home throws here and
    // ends the detection.
    const std::string user_dir = (fs::path(home_dir()) / ("." + st.app_name)).string();
    // The directory is created first so that the readability check in set_user_config_dir can
    // pass; if creation failed silently, that check throws.
    mkdir(user_dir);
    set_user_config_dir(user_dir);

    try {
        // If /etc/<app name> is unusable, the user's directory, which has just passed the same
        // check, becomes the system-wide one.
        set_system_config_dir((fs::path("/etc") / st.app_name).string());
    } catch (const std::invalid_argument&) {
        set_system_config_dir(st.user_config_dir);
    }

    try {
        // The fallback to the program's own directory is checked too, and a failure there is not
        // caught.
        set_system_app_data_dir((fs::path(QV_INSTALL_PREFIX) / "share" / st.app_name).string());
    } catch (const std::invalid_argument&) {
        set_system_app_data_dir(st.local_base_dir);
    }

    // Without a toolkit, the plain detection is final.
    log_paths(started_as);
    if (!wx) return true;

    lg.debug("re-detecting paths with the GUI toolkit");
    lg.info("toolkit application name: [%s]", wx->app_name());

    // Unlike the other toolkit directories, this one is not wrapped in a try, so its failure
    // propagates.
    const std::string toolkit_user_dir =
        (fs::path(wx->user_config_dir()) / ("." + st.app_name)).string();
    mkdir(toolkit_user_dir);
    set_user_config_dir(toolkit_user_dir);

    std::string config_dir = wx->config_dir();
    // The app name is appended unless the path already ends with it: "/etc/xdg" becomes
    // "/etc/xdg/qv", and "/etc/qv" is kept.
    if (!config_dir.ends_with(st.app_name))
        config_dir = (fs::path(config_dir) / st.app_name).string();
    try {
        // The empty catch keeps the value set by the plain detection.
        set_system_config_dir(config_dir);
    } catch (const std::invalid_argument&) {
    }

    // On wxMSW the toolkit's data directory is not used at all, and the plain value stays.
    if (wx->port_name() == "wxMSW") {
        lg.warning(
            "this platform (wxMSW) sometimes returns a broken value for the system-wide "
            "application data dir");
    } else {
        try {
            set_system_app_data_dir(wx->data_dir());
        } catch (const std::invalid_argument&) {
        }
    }

    // The paths are logged a second time so that both detections appear in the log.
    log_paths(started_as);
    return true;
}

void qvPaths::log_paths(const std::string& started_as) const {
    auto& lg = log();
    const PathsState& st = borg_state();
    lg.debug("program start path: %s", started_as);
    lg.debug("local application base dir: %s", st.local_base_dir);
    lg.debug("current working dir: %s", st.working_dir);
    // By this point home_dir normally returns the value cached during detection.
    lg.debug("user home dir: %s", home_dir());
    lg.debug("user-specific config dir: %s", st.user_config_dir);
    lg.debug("system-wide config dir: %s", st.system_config_dir);
    lg.debug("system-wide application data dir: %s", st.system_app_data_dir);
}

}  // namespace qvTools
