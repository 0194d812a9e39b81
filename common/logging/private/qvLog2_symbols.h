// Internal: turning return addresses into source frames for the stack dump.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvLog2::detail {

// One frame of the machine stack: the address it runs at (a return address)
// and its stack pointer at the call to the next frame inward. The stack grows
// down: what a frame holds lies at or above its sp and below its caller's.
struct RawFrame {
    const void* ip = nullptr;
    uintptr_t sp = 0;
};

// The stack of the calling thread, innermost first, starting at the caller of
// capture_stack. Never throws (an empty stack when memory runs out).
std::vector<RawFrame> capture_stack() noexcept;

struct SourceFrame {
    std::string function;  // demangled, without its parameter list; "??" when unknown
    std::string file;      // source file; the binary's file when there is no debug information
    std::string line;      // "?" when unknown
    uintptr_t sp = 0;      // of the machine frame it runs in (inlined calls share it)
};

// Resolves return addresses (innermost first) into frames, innermost first.
// A call that the compiler inlined becomes a frame of its own. Names and lines
// come from addr2line, one run per binary; without it, from the symbol table.
std::vector<SourceFrame> symbolize(const std::vector<RawFrame>& stack);

// "void ns::cls<int>::run(int) const [clone .cold]" -> "ns::cls<int>::run"
std::string strip_parameters(std::string_view name);
// the last component of a function name, as either the compiler's
// __PRETTY_FUNCTION__ or the demangler spells it: "run"; lambdas: "operator()"
std::string bare_function_name(std::string_view name);

}  // namespace qvLog2::detail
