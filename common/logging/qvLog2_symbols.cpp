// Return addresses to source frames: addr2line for names, files and lines,
// the dynamic symbol table as the fallback.
#include "qvLog2_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "qvFiles.h"

// Passed to posix_spawnp so the addr2line child gets this process's environment unchanged.
extern char** environ;

namespace qvLog2::detail {

namespace {

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the top-level (outside any brackets) spaces and "::" of a name are;
// the scan stops at an operator name, whose symbols are not brackets.
struct TopLevel {
    // Index of the last space outside brackets; for "int ns::f<a b>" it is 3, because the space
    // inside the angle brackets does not count.
    size_t last_space = std::string::npos;
    // For "int ns::f" this is 6; the second colon is skipped, so "::" is never found starting at
    // its own second character.
    size_t last_scope = std::string::npos;  // position of the last "::"
};

// Bracket depth tells top level from nested text. The scan stops at a standalone "operator"
// because the '<', '(' or '>' of an operator name would throw the depth off.
TopLevel scan_top_level(std::string_view s) {
    TopLevel top;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // The boundary tests keep words that merely contain "operator", such as "my_operator",
        // from ending the scan.
        if (depth == 0 && s.compare(i, 8, "operator") == 0 &&
            (i == 0 || !is_identifier_char(s[i - 1])) &&
            (i + 8 == s.size() || !is_identifier_char(s[i + 8])))
            break;
        char c = s[i];
        if (c == '(' || c == '<' || c == '[' || c == '{')
            ++depth;
        else if ((c == ')' || c == '>' || c == ']' || c == '}') && depth > 0)
            --depth;
        else if (depth == 0 && c == ' ')
            top.last_space = i;
        else if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
            top.last_scope = i;
            ++i;
        }
    }
    return top;
}

// Index of the bracket that opens the group closing at s.back(), or npos.
size_t opening_of_last_group(std::string_view s, char open, char close) {
    if (s.empty() || s.back() != close) return std::string::npos;
    int depth = 0;
    // Walks backwards, counting closers against openers. For "f(a)(b)" it returns 4, the opener of
    // the last group, not the first.
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] == close)
            ++depth;
        else if (s[i] == open && --depth == 0)
            return i;
    }
    // An unbalanced tail, such as "a)" with no opener, gives npos.
    return std::string::npos;
}

std::string demangle(const char* symbol) {
    if (!symbol || !*symbol) return "";
    int status = 0;
    // __cxa_demangle returns a malloc'd string. For a name it cannot demangle, such as a plain C
    // name, status is nonzero and the raw symbol is kept.
    char* out = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string name = (status == 0 && out) ? out : symbol;
    std::free(out);
    return name;
}

std::string self_executable() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink does not add a terminator, so the length it returns bounds the string; on failure
    // the result is empty.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs a program (no shell) and returns what it wrote to standard output;
// absent when it could not be started or did not end well.
std::optional<std::string> run_capture(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; dup2 onto descriptor 1 gives the child a
    // copy without that flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    qvFiles::UniqueFd read_end(pipe_fds[0]);
    qvFiles::UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    // The child reads nothing, writes stdout into the pipe and has its stderr discarded.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up on PATH, so "addr2line" needs no directory.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    // The parent must drop its own write end, or read_all would never see end of file after the
    // child exits.
    write_end.reset();

    std::string out;
    qvFiles::read_all(read_end.get(), out);  // a read error leaves what came before
    int status = 0;
    // Retries only when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A nonzero exit or a death by signal discards whatever was read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// A final newline adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives
// {"a", "", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool is_address_line(const std::string& line) {
    // Needs "0x" and at least one hex digit, which is how addr2line -a prints each address.
    if (line.size() < 3 || line.compare(0, 2, "0x") != 0) return false;
    for (size_t i = 2; i < line.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

struct Lookup {
    std::string module;    // file of the binary holding the address
    uintptr_t offset = 0;  // address within that file
    std::string symbol;    // demangled symbol table name, may be empty
    bool found = false;
};

Lookup look_up(const void* address) {
    Lookup l;
    // a return address points behind the call; the call is one byte before
    uintptr_t pc = reinterpret_cast<uintptr_t>(address);
    // The pc > 0 test keeps a null address from wrapping around.
    if (pc > 0) --pc;
    Dl_info info{};
    link_map* map = nullptr;
    // RTLD_DL_LINKMAP also yields the module's link_map; without one the lookup stays not found.
    if (!::dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&map),
                   RTLD_DL_LINKMAP) ||
        !map)
        return l;
    l.found = true;
    // An empty l_name stands for the main executable, whose path comes from /proc/self/exe
    // instead.
    l.module = (map->l_name && *map->l_name) ? std::string(map->l_name) : self_executable();
    // l_addr is the module's load bias. With a bias of 0x7f0000000000 and a pc of 0x7f0000001234,
    // addr2line is asked about 0x1234.
    l.offset = pc - static_cast<uintptr_t>(map->l_addr);
    // dli_sname is null when no dynamic symbol covers the address, and demangle then gives "".
    l.symbol = strip_parameters(demangle(info.dli_sname));
    return l;
}

SourceFrame frame_from(const std::string& function, const std::string& location, const Lookup& l) {
    SourceFrame f;
    f.function = function.empty() || function == "??" ? l.symbol : strip_parameters(function);
    if (f.function.empty()) f.function = "??";
    std::string file = location;
    std::string line;
    // rfind splits at the last colon, so a path that contains colons stays whole.
    if (size_t colon = location.rfind(':'); colon != std::string::npos) {
        file = location.substr(0, colon);
        line = location.substr(colon + 1);
    }
    // "a.cpp:42 (discriminator 3)" becomes the line "42".
    if (size_t blank = line.find(' '); blank != std::string::npos) line.erase(blank);
    f.file = file.empty() || file == "??" ? (l.module.empty() ? "??" : l.module) : file;
    f.line = line.empty() || line == "?" || line == "0" ? "?" : line;
    return f;
}

}  // namespace

// For example, "void ns::f<int>(int) const [clone .cold]" loses the clone tag, then " const", then
// "(int)", then the return type, leaving "ns::f<int>".
std::string strip_parameters(std::string_view name) {
    std::string s(name);
    for (const char* suffix : {" [clone ", " [with "})
        if (size_t at = s.find(suffix); at != std::string::npos) s.erase(at);
    // Repeats because qualifiers can stack, as in "f() const &": " &" goes first, then " const".
    for (bool again = true; again;) {
        again = false;
        for (const char* q : {" const", " volatile", " noexcept", " &&", " &"}) {
            if (s.ends_with(q)) {
                s.erase(s.size() - std::char_traits<char>::length(q));
                again = true;
            }
        }
    }
    // The open > 0 test keeps a name that is one bracketed group, such as "(anonymous namespace)",
    // from becoming empty.
    if (size_t open = opening_of_last_group(s, '(', ')'); open != std::string::npos && open > 0)
        s.erase(open);
    TopLevel top = scan_top_level(s);
    if (top.last_space != std::string::npos) s.erase(0, top.last_space + 1);
    return s;
}

std::string bare_function_name(std::string_view name) {
    std::string s = strip_parameters(name);
    TopLevel top = scan_top_level(s);
    // For "ns::C<int>::get<T>" this is "get<T>", and its template arguments are cut below.
    std::string last = top.last_scope == std::string::npos ? s : s.substr(top.last_scope + 2);
    if (last.compare(0, 7, "<lambda") == 0) return "operator()";  // the compiler's lambda spelling
    // Operator names keep their brackets; otherwise "operator<=>" would be cut at its '<' to
    // "operator".
    if (last.compare(0, 8, "operator") != 0)
        if (size_t open = opening_of_last_group(last, '<', '>');
            open != std::string::npos && open > 0)
            last.erase(open);
    return last;
}

namespace {

// Shared with collect_frame through the unwinder's void* argument.
struct Unwinding {
    std::vector<RawFrame>* frames;
    bool skipped_self = false;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* arg) {
    auto* u = static_cast<Unwinding*>(arg);
    if (!u->skipped_self) {  // the first frame is capture_stack itself
        u->skipped_self = true;
        return _URC_NO_REASON;
    }
    uintptr_t ip = _Unwind_GetIP(context);
    // An instruction pointer of 0 marks the end of the walk.
    if (ip == 0) return _URC_END_OF_STACK;
    // While the walk reports a frame, the context's CFA is still that of the
    // frame it called, which is this frame's stack pointer at that call.
    try {
        u->frames->push_back({reinterpret_cast<const void*>(ip), _Unwind_GetCFA(context)});
    } catch (...) {
        return _URC_END_OF_STACK;
    }
    // At most 512 frames are kept.
    return u->frames->size() < 512 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

// noinline keeps capture_stack in a frame of its own, the one collect_frame skips; if it were
// inlined, the caller's frame would be dropped instead.
[[gnu::noinline]] std::vector<RawFrame> capture_stack() noexcept {
    std::vector<RawFrame> frames;
    try {
        frames.reserve(64);
        Unwinding u{&frames};
        _Unwind_Backtrace(collect_frame, &u);
    } catch (...) {
        frames.clear();
    }
    return frames;
}

// Addresses are grouped by module so each binary gets one addr2line run. With -i, one address can
// yield several inlined frames, so the output may be longer than the input.
std::vector<SourceFrame> symbolize(const std::vector<RawFrame>& stack) {
    std::vector<Lookup> lookups;
    std::map<std::string, std::vector<size_t>> by_module;
    for (size_t i = 0; i < stack.size(); ++i) {
        lookups.push_back(look_up(stack[i].ip));
        if (lookups.back().found) by_module[lookups.back().module].push_back(i);
    }

    std::vector<std::vector<SourceFrame>> resolved(stack.size());
    for (const auto& [module, indexes] : by_module) {
        // -a echoes each address, -f prints function names, -C demangles and -i lists inlined
        // callers.
        std::vector<std::string> args = {"addr2line", "-a", "-f", "-C", "-i", "-e", module};
        for (size_t i : indexes) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%llx",
                          static_cast<unsigned long long>(lookups[i].offset));
            args.push_back(hex);
        }
        std::optional<std::string> out = run_capture(args);
        // A failed run leaves that module's frames empty, and they take the fallback below.
        if (!out) continue;
        // per address: its "0x..." line, then (function, file:line) pairs, innermost first
        std::vector<std::string> lines = split_lines(*out);
        size_t next = 0;
        for (size_t k = 0; k < lines.size(); ++k) {
            if (!is_address_line(lines[k])) continue;
            // Address lines are matched to indexes in the order they were passed, and any extra
            // ones are ignored.
            if (next >= indexes.size()) break;
            size_t idx = indexes[next++];
            size_t j = k + 1;
            for (; j + 1 < lines.size() && !is_address_line(lines[j]); j += 2)
                resolved[idx].push_back(frame_from(lines[j], lines[j + 1], lookups[idx]));
            // For lines {"0x1", "f", "a.c:3", "g", "b.c:9", "0x2"}, j stops at 5, so k becomes 4
            // and the loop's ++k lands on the next address line.
            k = j - 1;
        }
    }

    std::vector<SourceFrame> frames;
    for (size_t i = 0; i < stack.size(); ++i) {
        // Without addr2line output, the frame comes from the symbol table lookup alone.
        if (resolved[i].empty()) resolved[i].push_back(frame_from("", "", lookups[i]));
        for (auto& f : resolved[i]) {
            // Every inlined frame of one address shares that address's stack pointer.
            f.sp = stack[i].sp;
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

}  // namespace qvLog2::detail
