// Script modules: shared-library plug-ins found by name on a search path.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "qvLog2.h"
#include "qvTools.h"

namespace qvTools {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.tools"); }

// Maps a bare module name, without ".so", to its loaded module. The registry's shared_ptr keeps
// the library loaded until unload_module erases the entry. As a function-local static, the map is
// built on first use.
std::map<std::string, ScriptModulePtr>& registry() {
    static std::map<std::string, ScriptModulePtr> modules;
    return modules;
}

// stat follows symbolic links, so a link to a regular file passes here; check_plugin_file then
// decides whether that link is acceptable.
bool is_regular_file(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes every copy of dir, compared as plain text, so "/a" and "/a/" count as different entries.
void remove_from_search_path(const std::string& dir) {
    auto& path = module_search_path();
    path.erase(std::remove(path.begin(), path.end(), dir), path.end());
}

// A module name names a file in a search directory, never a path elsewhere.
bool valid_module_name(const std::string& name) {
    // Rejecting '/', "." and ".." keeps the built file name directly inside the search directory.
    // An embedded NUL would silently shorten c_str(), so it is rejected too.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::optional<std::string> real_path(const std::string& path) {
    // With a null buffer, realpath allocates the result with malloc, so it is freed with free. It
    // fails, giving nullopt, when the path does not exist.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// What another account could change: a file or directory writable by its
// group or by everybody, or owned by neither root nor us.
bool writable_by_others(const struct stat& st) {
    // For example, mode 0664 sets S_IWGRP and gives true. A 0644 file owned by root or by the
    // effective uid gives false.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid());
}

// A plug-in runs with this program's rights: like sudo and ssh with their
// files, refuse one that another account could have changed, or that a
// symbolic link fetches from outside its directory.
void check_plugin_file(const std::string& name, const std::string& dir, const std::string& file) {
    auto refuse = [&](const std::string& why) {
        throw ImportError("refusing to load module [" + name + "] from [" + file + "]: " + why);
    };
    const auto real_dir = real_path(dir.empty() ? "." : dir);
    const auto real_file = real_path(file);
    if (!real_dir || !real_file) refuse("cannot resolve its path");
    // The trailing "/" stops "/opt/mod" from accepting "/opt/modules/x.so". When the directory
    // resolves to "/", that string is already its own prefix.
    if (!real_file->starts_with(*real_dir == "/" ? "/" : *real_dir + "/"))
        refuse("a symbolic link leads out of [" + dir + "] to [" + *real_file + "]");
    // This is the directory that really holds the file. For "/x.so" the substring is empty, so "/"
    // is checked instead.
    const std::string file_dir = real_file->substr(0, real_file->rfind('/'));
    for (const std::string& path : {*real_file, file_dir.empty() ? std::string("/") : file_dir}) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) refuse("cannot check [" + path + "]");
        if (writable_by_others(st)) refuse("[" + path + "] can be changed by another account");
    }
}

ScriptModulePtr load_by_name(const std::string& name) {
    auto& modules = registry();
    // A registered name is returned without looking at the search path or the file system.
    if (auto it = modules.find(name); it != modules.end()) return it->second;
    if (!valid_module_name(name)) throw ImportError("No module named '" + name + "'");
    // Directories are tried in order. A missing or non-regular file moves on to the next one, but
    // a refused file throws instead of falling through.
    for (const auto& dir : module_search_path()) {
        // "" is the working directory; dlopen() needs a "/" not to search its own paths
        const std::string file =
            (dir.empty() ? std::string(".") : dir) + "/" + name + kScriptModuleExtension;
        if (!is_regular_file(file)) continue;
        check_plugin_file(name, dir, file);
        // If init throws, the module is never registered. Dropping this last reference then
        // unloads the library.
        auto module = std::make_shared<const cScriptModule>(name, file);
        if (auto init = reinterpret_cast<qv_plugin_init_fn>(module->symbol("qv_plugin_init")))
            init();
        modules[name] = module;
        return module;
    }
    throw ImportError("No module named '" + name + "'");
}

}  // namespace

cScriptModule::cScriptModule(std::string name, std::string file)
    : name_(std::move(name)), file_(std::move(file)), handle_(nullptr) {
    ::dlerror();
    // The earlier dlerror() call clears any stale message, so the text read below belongs to this
    // dlopen. RTLD_NOW makes unresolved symbols fail here as an ImportError rather than at first
    // call.
    handle_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        throw ImportError("cannot load module [" + name_ + "] from [" + file_ +
                          "]: " + (why ? why : "unknown error"));
    }
}

cScriptModule::~cScriptModule() {
    if (!handle_) return;
    ::dlerror();
    // A failed unload is only logged, because a destructor must not throw.
    if (::dlclose(handle_) != 0) {
        const char* why = ::dlerror();
        log().error("cannot unload module [%s] from [%s]: %s", name_, file_, why ? why : "");
    }
}

std::string cScriptModule::repr() const { return "<module '" + name_ + "' from '" + file_ + "'>"; }

void* cScriptModule::symbol(const char* symbol_name) const { return ::dlsym(handle_, symbol_name); }

void cScriptModule::run(struct pg_conn* conn) const {
    auto entry = reinterpret_cast<qv_plugin_run_fn>(symbol("run"));
    if (!entry) throw qvExceptions::Error("module [" + name_ + "] has no entry point run()");
    // Exceptions thrown by the plug-in's run() propagate unchanged.
    const int status = entry(conn);
    if (status != 0)
        throw qvExceptions::Error("module [" + name_ + "]: run() failed with status " +
                                  std::to_string(status));
}

std::vector<std::string>& module_search_path() {
    static std::vector<std::string> path;
    return path;
}

ScriptModulePtr import_module_from_directory(const std::string& module_path,
                                             std::string module_name, bool always_remove_path) {
    auto& lg = log();
    bool remove_path = always_remove_path;
    auto& path = module_search_path();
    // The comparison is plain text, so an equivalent spelling of the same directory is appended
    // again and later removed.
    if (std::find(path.begin(), path.end(), module_path) == path.end()) {
        lg.info("appending to module search path: [%s]", module_path);
        path.push_back(module_path);
        remove_path = true;
    }
    lg.debug("will remove import path: %s", remove_path ? "True" : "False");

    // For example, "foo.so" becomes "foo", the key used by the registry and the file lookup.
    if (module_name.ends_with(kScriptModuleExtension))
        module_name.resize(module_name.size() - std::string(kScriptModuleExtension).size());

    ScriptModulePtr module;
    try {
        module = load_by_name(module_name);
    } catch (...) {
        lg.exception("cannot import module [%s] from [%s]", module_name, module_path);
        qvLog2::log_stack_trace();
        remove_from_search_path(module_path);
        throw;
    }
    lg.info("imported module [%s] as [%s]", module_name, module->repr());
    if (remove_path) remove_from_search_path(module_path);
    return module;
}

bool unload_module(std::string module_name) {
    if (module_name.ends_with(kScriptModuleExtension))
        module_name.resize(module_name.size() - std::string(kScriptModuleExtension).size());
    // Erasing drops only the registry's reference. ~cScriptModule calls dlclose when the last
    // ScriptModulePtr goes.
    const bool found = registry().erase(module_name) > 0;
    log().debug("removed module [%s] from the registry: %s", module_name, found ? "True" : "False");
    return found;
}

}  // namespace qvTools
