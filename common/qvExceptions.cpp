/*
 * Gives any exception its text and kind: an Error answers from its stored message and kind(), any
 * other from what() and its demangled type name.
 */
#include "qvExceptions.h"

#include <typeinfo>

#include <cxxabi.h>

#include "qvExceptions_stack.h"

namespace qvExceptions {

// Each Error captures the call stack where it is built.
Error::Error(std::string msg)
    : errmsg(std::move(msg)), stack_(std::make_shared<StackCapture>()) {}

std::string text_of(const std::exception& e) {
    if (auto own = dynamic_cast<const Error*>(&e)) return own->errmsg;
    return e.what();
}

std::string kind_of(const std::exception& e) {
    if (auto own = dynamic_cast<const Error*>(&e)) return own->kind();
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // When demangling fails, the raw mangled name is used instead.
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

}  // namespace qvExceptions
