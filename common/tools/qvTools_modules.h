// Data import plug-ins: loading script modules by name.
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

#include "qvExceptions.h"

struct pg_conn;

// ---------------------------------------------------------------------------
// Data import plug-ins.
//
// A data import script is a shared library "<name>.so" in the configured script
// base directory; "<name>" is its name (a configured name may carry the ".so").
// It exports, with C linkage:
//
//   extern "C" int run(PGconn* conn);
//
// which carries out the import on the open connection it is handed: the owner's
// session of the newly bootstrapped database, in whatever transaction state the
// bootstrapper left it; the script commits what it wants kept. It returns 0 when
// the import worked. Any other value means the import failed: the bootstrapper
// treats it as an error raised by the script and the data import step fails. A
// C++ exception escaping run() fails the step the same way.
//
// It may also export
//
//   extern "C" void qv_plugin_init();
//
// which the loader calls once, right after loading. It may throw; the exception
// reaches the caller of import_module_from_directory() unchanged and the module
// is not registered. Static constructors of a plug-in must not throw.
//
// A plug-in is loaded just before it runs and unloaded right after (see
// unload_module), so the next use of the same name loads it afresh; it should
// keep no state that has to survive that.
using qv_plugin_run_fn = int (*)(struct pg_conn*);
using qv_plugin_init_fn = void (*)();

namespace qvTools {

// The load error: a script module that cannot be found, or a file that cannot be
// loaded as one.
class ImportError : public qvExceptions::Error {
  public:
    explicit ImportError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "ImportError"; }
};

// File name extension of script modules.
inline constexpr const char* kScriptModuleExtension = ".so";

// A loaded script module. The library stays loaded while any reference to the
// module exists; the last one to go unloads it.
class cScriptModule {
  public:
    // Loads the library file (no search, no registry, no qv_plugin_init);
    // ImportError when it cannot be loaded.
    cScriptModule(std::string name, std::string file);
    ~cScriptModule();
    cScriptModule(const cScriptModule&) = delete;
    cScriptModule& operator=(const cScriptModule&) = delete;

    const std::string& name() const { return name_; }
    const std::string& file() const { return file_; }
    // "<module 'name' from '/dir/name.so'>"
    std::string repr() const;

    // An exported symbol; null when the module has none of that name.
    void* symbol(const char* symbol_name) const;

    // Calls the entry point run(conn). A module without run(), or a non-zero
    // result, fails with qvExceptions::Error; exceptions of run() pass through.
    void run(struct pg_conn* conn) const;

  private:
    std::string name_;
    std::string file_;
    void* handle_;
};
using ScriptModulePtr = std::shared_ptr<const cScriptModule>;

// The process-wide, ordered list of directories searched for script modules.
// Entries are compared as plain text.
std::vector<std::string>& module_search_path();

// Loads the script module module_name (".so" optional) from the directory
// module_path and gives it. module_path is appended to the search path when it
// is not on it; the module is then looked for in the search path's order, so a
// module of that name in an earlier directory wins. A registered name is given
// again without loading anything. Cannot be found or loaded: ImportError; an
// exception of the module's qv_plugin_init passes through unchanged. Afterwards
// module_path is off the search path if it was not on it before, if
// always_remove_path is true, or if the load failed.
ScriptModulePtr import_module_from_directory(const std::string& module_path,
                                             std::string module_name,
                                             bool always_remove_path = false);

// Removes the module (".so" optional) from the registry; the library is unloaded
// once no other reference is left. false when no module of that name is registered.
bool unload_module(std::string module_name);

}  // namespace qvTools
