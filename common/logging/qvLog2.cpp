// Log set-up, named loggers and the line layout.
#include "qvLog2.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "qvExceptions.h"
#include "qvFiles.h"

namespace qvLog2 {

namespace {

// Process-wide log state: set once by setup(), read afterwards. The file
// stays open until the process ends.
struct LogState {
    std::recursive_mutex lock;  // records are written whole, one at a time
    qvFiles::UniqueFd fd;
    int together = 0;     // WriteTogether scopes open (their thread holds lock)
    std::string pending;  // their records
    bool write_failed = false;
    std::string logfile_name;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

LogState& state() {
    static LogState s;
    return s;
}

// The home directory by its real path: the log's path is then opened
// without following links, and the home directory's own are the user's.
std::string home_directory() {
    std::string home = "/";
    if (const char* env = std::getenv("HOME"); env && *env)
        home = env;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        home = pw->pw_dir;
    std::error_code ec;
    const auto real = std::filesystem::canonical(home, ec);
    return ec ? home : real.string();
}

std::string timestamp_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// "int qvPsql::Psql::run(const string&)" -> "run"
std::string short_function_name(const char* pretty) {
    std::string s = pretty ? pretty : "";
    size_t paren = s.find('(');
    if (s.compare(0, 9, "operator(") == 0) paren = s.find('(', 9);
    std::string head = s.substr(0, paren);
    size_t space = head.rfind(' ');
    if (space != std::string::npos) head = head.substr(space + 1);
    size_t colons = head.rfind("::");
    if (colons != std::string::npos) head = head.substr(colons + 2);
    return head.empty() ? s : head;
}

// "/src/common/qvPsql.cpp" -> "/src/common/qvPsql"
std::string source_path(const char* file) {
    std::string s = file ? file : "";
    size_t slash = s.rfind('/');
    size_t dot = s.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.erase(dot);
    return s;
}

// A failed write never reaches the code that logged; it is reported once on
// standard error, and write_failed() tells the program's exit status.
void write_now(LogState& st, const std::string& line) {
    if (!st.fd || qvFiles::write_all(st.fd.get(), line)) return;
    if (!st.write_failed)
        std::fprintf(stderr, "cannot write to log file [%s]: %s\n", st.logfile_name.c_str(),
                     std::strerror(errno));
    st.write_failed = true;
}

void write_line(const std::string& line) {
    LogState& st = state();
    std::lock_guard guard(st.lock);
    if (st.together > 0)
        st.pending += line;
    else
        write_now(st, line);
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::DEBUG:
            return "DEBUG";
        case Level::INFO:
            return "INFO";
        case Level::WARNING:
            return "WARNING";
        case Level::ERROR:
            return "ERROR";
        case Level::CRITICAL:
            return "CRITICAL";
    }
    return "DEBUG";
}

void Logger::emit(Level level, const Fmt& f, std::string message, bool with_exception) {
    try {
        std::string level_text = level_name(level);
        level_text.resize(8, ' ');
        // a dump logs from one place many times: its origin is made once
        thread_local const char* origin_file = nullptr;
        thread_local const char* origin_function = nullptr;
        thread_local std::string origin;
        if (f.where.file_name() != origin_file || f.where.function_name() != origin_function) {
            origin = source_path(f.where.file_name()) +
                     "::" + short_function_name(f.where.function_name()) + "() #";
            origin_file = f.where.file_name();
            origin_function = f.where.function_name();
        }
        std::string line = timestamp_now();
        line.reserve(line.size() + level_text.size() + name_.size() + origin.size() +
                     message.size() + 32);
        line.append("  ").append(level_text).append("  ").append(name_).append(" (");
        line.append(origin).append(std::to_string(f.where.line())).append("): ");
        line.append(message).append("\n");
        if (with_exception) {
            if (auto current = std::current_exception()) {
                try {
                    std::rethrow_exception(current);
                } catch (const std::exception& e) {
                    line += qvExceptions::kind_of(e) + ": " + qvExceptions::text_of(e) + "\n";
                } catch (...) {
                    line += "unknown exception\n";
                }
            }
        }
        write_line(mask_password_values(std::move(line)));
    } catch (...) {
        // logging never throws into its caller
    }
}

Logger& get_logger(std::string_view name) {
    LogState& st = state();
    std::lock_guard guard(st.lock);
    auto it = st.loggers.find(name);
    if (it == st.loggers.end())
        it = st.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name)))
                 .first;
    return *it->second;
}

std::string program_base_name(const std::string& program_path) {
    std::string base = std::filesystem::path(program_path).filename().string();
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base;
}

std::string LogfileLocation::full_name() const {
    return (std::filesystem::path(directory) / file_name).lexically_normal().string();
}

LogfileLocation resolve_logfile_name(const std::string& program_path,
                                     const std::vector<std::string>& raw_args) {
    const std::string base = program_base_name(program_path);
    const std::string default_file = base + "-" + std::to_string(::getpid()) + ".log";
    const std::string option = "--log-file=";
    LogfileLocation loc;
    // the first "--log-file=FILE" or "--log-file FILE" before a "--"
    for (size_t i = 0; i < raw_args.size(); ++i) {
        const std::string& arg = raw_args[i];
        if (arg == "--") break;  // the end of the options
        std::string value;
        if (arg.compare(0, option.size(), option) == 0)
            value = arg.substr(option.size());
        else if (arg == "--log-file" && i + 1 < raw_args.size())
            value = raw_args[i + 1];  // the name as the next argument
        else
            continue;
        size_t sep = value.rfind('/');
        std::string dir = sep == std::string::npos ? "" : value.substr(0, sep + 1);
        std::string file = sep == std::string::npos ? value : value.substr(sep + 1);
        if (dir.empty()) dir = ".";
        if (file.empty()) file = default_file;
        if (dir[0] == '~' && (dir.size() == 1 || dir[1] == '/'))
            dir = home_directory() + dir.substr(1);
        loc.directory = std::filesystem::absolute(dir).lexically_normal().string();
        while (loc.directory.size() > 1 && loc.directory.back() == '/') loc.directory.pop_back();
        loc.file_name = file;
        return loc;
    }
    loc.directory = home_directory() + "/." + base;
    loc.file_name = default_file;
    loc.is_default_directory = true;
    return loc;
}

namespace {

// Opens the log file in dir: an existing one only when it is a regular file
// of ours with no other name (anything else may be another account's file,
// or lead to one), which is then replaced by a new one (truncated where the
// directory cannot be changed); else a new one, made here and now. Never waits: a FIFO is refused
// before it is opened. Answers the descriptor, or -1 with the reason in why.
int open_log_file(int dir, const std::string& name, std::string& why) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) break;
            // private to its owner and not handed down to the commands the run starts
            const int fd = ::openat(dir, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : (why = std::strerror(errno), -1);
            continue;  // made by someone else since: look at it again
        }
        auto refused = [&](const struct stat& file) -> const char* {
            if (S_ISLNK(file.st_mode)) return "a symbolic link, not followed";
            if (!S_ISREG(file.st_mode)) return "not a regular file";
            if (file.st_uid != ::geteuid()) return "an existing file of another account";
            if (file.st_nlink != 1) return "an existing file with other links to it";
            return nullptr;
        };
        if (const char* reason = refused(st)) {
            why = reason;
            return -1;
        }
        // A file of ours under no other name is replaced by a new one rather
        // than truncated: freeing the blocks of the old file can wait for the
        // disk (a file truncated to nothing is also written out when closed,
        // so the next run frees blocks again), a name removed from a
        // directory takes nothing along that is not written yet. Whoever could
        // put another file under the name in between may remove it as well.
        // Where the directory cannot be changed, the file is truncated.
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        qvFiles::UniqueFd file(
            ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) {
            if (errno == ENOENT) continue;
            break;
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0) break;
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;  // replaced since
        if (const char* reason = refused(opened)) {
            why = reason;
            return -1;
        }
        if (::ftruncate(file.get(), 0) != 0 ||
            ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0)
            break;
        // an existing file keeps no wider mode
        if ((opened.st_mode & 077) != 0 && ::fchmod(file.get(), opened.st_mode & 0700) != 0) break;
        return file.release();
    }
    why = errno ? std::strerror(errno) : "changed while it was opened";
    return -1;
}

}  // namespace

const std::string& logfile_name() { return state().logfile_name; }

bool write_failed() {
    LogState& st = state();
    std::lock_guard guard(st.lock);
    return st.write_failed;
}

void setup(int argc, const char* const* argv) {
    LogState& st = state();
    if (st.fd) return;
    set_string_encoding();  // the log is not open yet: this first decision writes no record

    std::vector<std::string> raw_args;
    for (int i = 1; i < argc; ++i) raw_args.emplace_back(argv[i]);
    LogfileLocation loc = resolve_logfile_name(argc > 0 ? argv[0] : "qv", raw_args);
    const std::string full = loc.full_name();

    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "cannot open log file [%s]: %s\n", full.c_str(), why.c_str());
        std::exit(1);
    };
    // No symbolic link is followed on the way, in the directory's path nor
    // at the file: in a shared directory another account could have planted
    // one to make us write (as root) where it wants.
    const qvFiles::UniqueFd dir = qvFiles::open_directory_nofollow(
        loc.directory, loc.is_default_directory ? std::optional<mode_t>(0700) : std::nullopt);
    if (!dir)
        fail(loc.directory + ": " +
             (errno == ELOOP ? "a symbolic link in the path, not followed" : std::strerror(errno)));
    std::string why;
    qvFiles::UniqueFd fd(open_log_file(dir.get(), loc.file_name, why));
    if (!fd) fail(why);
    {
        std::lock_guard guard(st.lock);
        st.fd = std::move(fd);
        st.logfile_name = full;
    }

    Logger& log = get_logger("qv.logging");
    log.critical("-------- start of logging ------------------------------");
    log.info("log file is <%s>", full);
    log.info("log level is [%s]", "DEBUG");
    log.info("log file encoding is <utf8>");
    log.info("initial string encoding is <%s>", string_encoding());
}

WriteTogether::WriteTogether() {
    LogState& st = state();
    st.lock.lock();  // held to the end of the scope: the records stay in order
    ++st.together;
}

WriteTogether::~WriteTogether() {
    LogState& st = state();
    if (--st.together == 0 && !st.pending.empty()) {
        write_now(st, st.pending);
        st.pending.clear();
    }
    st.lock.unlock();
}

void flush() {
    get_logger("qv.logging").critical("-------- synced log file -------------------------------");
    LogState& st = state();
    std::lock_guard guard(st.lock);
    if (st.fd) ::fsync(st.fd.get());
}

}  // namespace qvLog2
