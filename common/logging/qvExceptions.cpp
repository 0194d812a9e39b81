/*
 * Errors record a call stack through one process-wide hook, installed by set_stack_capture_hook
 * and called as each Error is built; text_of and kind_of describe any exception, ours through
 * errmsg and kind(), others through what() and the demangled type name.
 */
#include "qvExceptions.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

namespace qvExceptions {

namespace {
// Atomic, so the hook may be installed while other threads build errors.
std::atomic<StackCaptureHook> g_capture_hook{nullptr};
}  // namespace

void set_stack_capture_hook(StackCaptureHook hook) noexcept { g_capture_hook.store(hook); }

Error::Error(std::string msg) : errmsg(std::move(msg)) {
    // the hook never throws: building an error must not fail for want of its diagnostics
    if (StackCaptureHook hook = g_capture_hook.load()) stack_ = hook();
}

std::string message_or(std::optional<std::string>& msg, const char* fallback) {
    if (msg) return std::move(*msg);
    return fallback;
}

std::string text_of(const std::exception& e) {
    if (auto own = dynamic_cast<const Error*>(&e)) return own->errmsg;
    return e.what();
}

std::string kind_of(const std::exception& e) {
    if (auto own = dynamic_cast<const Error*>(&e)) return own->kind();
    int status = 0;
    const char* mangled = typeid(e).name();
    // On failure status is non-zero and the mangled name is kept; std::free of a null pointer does
    // nothing.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

}  // namespace qvExceptions
