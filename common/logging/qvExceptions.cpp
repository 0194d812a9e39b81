#include "qvExceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "qvExceptions_stack.h"

namespace qvExceptions {

Error::Error(std::string msg) : errmsg(std::move(msg)) {
    // Building an error must not fail for want of its diagnostics.
    try {
        auto capture = std::make_shared<StackCapture>();
        capture->frames = qvLog2::detail::capture_stack();  // innermost frame: this constructor
        capture->locals = qvLog2::snapshot_frame_locals();
        stack_ = std::move(capture);
    } catch (...) {
        stack_.reset();
    }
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
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

}  // namespace qvExceptions
