// The report of an error that nobody caught, in a console program.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvTools.h"

namespace qvTools {

namespace {

// The terminate handler that was in place before on_terminate. It runs after the report, so that
// handler's own handling still takes place.
std::terminate_handler g_previous_handler = nullptr;

// `__cxa_demangle` returns a malloc'd buffer, which the unique_ptr frees with `std::free`. When
// status is nonzero or the result is null, the mangled name comes back unchanged.
std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? readable.get() : name;
}

// Reports the exception being handled, if there is one, and then hands over to the previous
// handler. It aborts if that handler returns or if there is none.
[[noreturn]] void on_terminate() {
    std::exception_ptr error = std::current_exception();
    if (error) {
        std::string type = "unknown", value;
        // The demangled type name serves as a fallback. A `qvExceptions::Error` replaces it with
        // its own `kind()` below.
        if (const std::type_info* t = abi::__cxa_current_exception_type())
            type = demangled(t->name());
        try {
            // Rethrowing is the only way to reach the object by its type. The empty `catch (...)`
            // keeps "unknown" or the demangled name, with an empty value.
            std::rethrow_exception(error);
        } catch (const qvExceptions::Error& e) {
            type = e.kind();
            value = e.errmsg;
        } catch (const std::exception& e) {
            value = e.what();
        } catch (...) {
        }
        try {
            qvLog2::remember_unhandled(error);
            handle_uncaught_exception_console(type, value, "");
        } catch (...) {
            // the report is best effort; the default handling below still runs
        }
    }
    if (g_previous_handler) g_previous_handler();
    std::abort();
}

}  // namespace

// Writes a framed block to stdout and flushes it, so it is visible before the abort. It then logs
// the same type and value as critical, and adds the trace only when it is non-empty.
void handle_uncaught_exception_console(const std::string& type, const std::string& value,
                                       const std::string& trace) {
    const std::string rule(56, '=');
    std::printf(".%s\n", rule.c_str());
    std::printf("| Unhandled exception caught !\n");
    std::printf("| Type : %s\n", qvLog2::printable(type).c_str());
    std::printf("| Value: %s\n", qvLog2::printable(value).c_str());
    std::printf("`%s\n", rule.c_str());
    std::fflush(stdout);

    qvLog2::Logger& log = qvLog2::get_logger("qv.tools");
    log.critical("unhandled exception caught");
    log.critical("%s: %s", type, value);
    if (!trace.empty()) log.critical("%s", trace);
    // the frames of the error, when it is the one being handled
    qvLog2::log_stack_trace();
}

void install_console_exception_handler() {
    std::terminate_handler previous = std::set_terminate(on_terminate);
    // The check keeps a second install from recording on_terminate as its own previous handler.
    // Without it, on_terminate would call itself until the stack ran out.
    if (previous != on_terminate) g_previous_handler = previous;
}

}  // namespace qvTools
