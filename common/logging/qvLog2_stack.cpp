// The stack dump of an error: its frames, outermost first, with the local
// values that the running functions registered.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvLog2_symbols.h"

// What an error records where it is built: the log installs the hook that
// fills it, and alone reads it back.
struct qvExceptions::StackCapture {
    // the machine stack, innermost first; the first frames are the hook's and
    // the error's constructors
    std::vector<qvLog2::detail::RawFrame> frames;
    // the local values registered by the running functions, outermost first
    std::vector<qvLog2::LocalsSnapshot> locals;
};

namespace qvLog2 {

namespace {

std::shared_ptr<const qvExceptions::StackCapture> capture_for_error() noexcept {
    try {
        auto capture = std::make_shared<qvExceptions::StackCapture>();
        capture->frames = detail::capture_stack();  // innermost frame: this function
        capture->locals = snapshot_frame_locals();
        return capture;
    } catch (...) {
        return nullptr;  // out of memory: the error goes without its stack
    }
}

// Every error built once this program holds the stack dump records its stack.
const bool g_capture_installed = [] {
    qvExceptions::set_stack_capture_hook(&capture_for_error);
    return true;
}();

// the live FrameLocals of this thread, outermost first
thread_local std::vector<const FrameLocals*> t_frame_locals;

std::mutex g_unhandled_lock;
std::exception_ptr g_last_unhandled;

std::exception_ptr last_unhandled() {
    std::lock_guard<std::mutex> guard(g_unhandled_lock);
    return g_last_unhandled;
}

// Constructors of error types run where an error is built, above the frame
// that raised it: "qvExceptions::Error::Error", "qvPG2::DatabaseError::DatabaseError",
// or just "DatabaseError" where the debug information names an inlined one so.
bool is_error_constructor(const std::string& function) {
    std::string name = detail::strip_parameters(function);
    size_t last = name.rfind("::");
    if (last == std::string::npos) return name.ends_with("Error") || name.ends_with("Exception");
    if (last == 0) return false;
    size_t prev = name.rfind("::", last - 1);
    std::string cls = name.substr(prev == std::string::npos ? 0 : prev + 2,
                                  last - (prev == std::string::npos ? 0 : prev + 2));
    if (cls.empty() || name.substr(last + 2) != cls) return false;
    return name.compare(0, 14, "qvExceptions::") == 0 || cls.ends_with("Error") ||
           cls.ends_with("Exception");
}

// The frames from the raising one out to main, outermost first.
std::vector<detail::SourceFrame> program_frames(const std::vector<detail::RawFrame>& stack,
                                                std::string_view drop_innermost) {
    std::vector<detail::SourceFrame> frames = detail::symbolize(stack);

    // the frames of building the error (or of this dump) are not the program's
    size_t first = 0;
    for (size_t i = 0; i < frames.size() && i < 16; ++i) {
        const std::string& fn = frames[i].function;
        if (is_error_constructor(fn) ||
            (!drop_innermost.empty() && detail::bare_function_name(fn) == drop_innermost))
            first = i + 1;
    }
    size_t end = frames.size();
    for (size_t i = first; i < frames.size(); ++i) {
        if (frames[i].function == "main") {
            end = i + 1;  // what lies beyond main is the C library's start-up
            break;
        }
    }
    std::vector<detail::SourceFrame> out(frames.begin() + static_cast<long>(first),
                                         frames.begin() + static_cast<long>(end));
    std::reverse(out.begin(), out.end());
    return out;
}

// Which frame each snapshot belongs to. A FrameLocals lives in the machine
// frame of the function that registered it: the innermost frame whose stack
// pointer lies at or below its address. Of the calls inlined into that frame,
// the one of the same name takes it, else the frame's own function. Snapshots
// that cannot be placed (not on this stack) go to the innermost frame.
std::vector<std::vector<const LocalsSnapshot*>> assign_locals(
    const std::vector<detail::SourceFrame>& frames, const std::vector<LocalsSnapshot>& locals) {
    std::vector<std::vector<const LocalsSnapshot*>> by_frame(frames.size());
    if (frames.empty()) return by_frame;
    for (const auto& snap : locals) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(snap.address);
        uintptr_t home_sp = 0;
        bool placed = false;
        for (const auto& f : frames) {
            if (f.sp <= at && (!placed || f.sp > home_sp)) {
                home_sp = f.sp;
                placed = true;
            }
        }
        size_t target = frames.size() - 1;
        if (placed) {
            const std::string fn = detail::bare_function_name(snap.function);
            size_t first = frames.size();
            size_t same_name = frames.size();
            for (size_t k = 0; k < frames.size(); ++k) {  // outermost first
                if (frames[k].sp != home_sp) continue;
                if (first == frames.size()) first = k;
                if (same_name == frames.size() &&
                    detail::bare_function_name(frames[k].function) == fn)
                    same_name = k;
            }
            target = same_name != frames.size() ? same_name : first;
        }
        by_frame[target].push_back(&snap);
    }
    return by_frame;
}

}  // namespace

FrameLocals::FrameLocals(std::source_location where) : where_(where) {
    t_frame_locals.push_back(this);
}

FrameLocals::~FrameLocals() {
    auto it = std::find(t_frame_locals.rbegin(), t_frame_locals.rend(), this);
    if (it != t_frame_locals.rend()) t_frame_locals.erase(std::next(it).base());
}

FrameLocals& FrameLocals::add(std::string name, std::function<std::string()> text) {
    values_.emplace_back(std::move(name), std::move(text));
    return *this;
}

std::vector<LocalsSnapshot> snapshot_frame_locals() noexcept {
    std::vector<LocalsSnapshot> out;
    try {
        for (const FrameLocals* locals : t_frame_locals) {
            LocalsSnapshot snap;
            snap.file = locals->where().file_name();
            snap.function = locals->where().function_name();
            snap.line = locals->where().line();
            snap.address = locals;
            for (const auto& [name, text] : locals->values()) {
                std::string value;
                try {
                    value = text ? text() : "None";
                } catch (const std::exception& e) {
                    value = "<cannot show value: " + std::string(e.what()) + ">";
                } catch (...) {
                    value = "<cannot show value>";
                }
                snap.values.emplace_back(name, std::move(value));
            }
            out.push_back(std::move(snap));
        }
    } catch (...) {
        // out of memory: the dump shows what was gathered
    }
    return out;
}

void remember_unhandled(std::exception_ptr error) {
    std::lock_guard<std::mutex> guard(g_unhandled_lock);
    g_last_unhandled = std::move(error);
}

void log_stack_trace(std::optional<std::string> message, std::source_location where) {
    try {
        Logger& log = get_logger("qv.logging");
        std::exception_ptr error = std::current_exception();
        if (!error) error = last_unhandled();
        if (!error) {
            log.debug(Fmt("no stack to trace", where));
            return;
        }

        // the exception_ptr keeps the error, and so its capture, alive
        const qvExceptions::StackCapture* capture = nullptr;
        std::string foreign;
        try {
            std::rethrow_exception(error);
        } catch (const qvExceptions::Error& e) {
            capture = e.stack();
        } catch (const std::exception& e) {
            foreign = qvExceptions::kind_of(e) + ": " + qvExceptions::text_of(e);
        } catch (...) {
            foreign = "unknown exception";
        }

        std::vector<detail::SourceFrame> frames;
        std::vector<LocalsSnapshot> handler_locals;
        const std::vector<LocalsSnapshot>* locals = nullptr;
        if (capture) {
            frames = program_frames(capture->frames, "");
            locals = &capture->locals;
        } else {
            // no record of where it was raised: the handler's stack is the next best
            frames = program_frames(detail::capture_stack(), "log_stack_trace");
            handler_locals = snapshot_frame_locals();
            locals = &handler_locals;
        }

        if (message) log.debug(Fmt(*message, where));
        if (!capture)
            log.debug(Fmt("no stack recorded with [%s], showing the stack of its handler", where),
                      foreign.empty() ? std::string("error") : foreign);
        log.debug(Fmt("stack trace follows:", where));
        log.debug(Fmt("(locals by frame, outmost frame first)", where));
        auto by_frame = assign_locals(frames, *locals);
        for (size_t i = 0; i < frames.size(); ++i) {
            log.debug(Fmt(">>> execution frame [%s] in [%s] at line %s <<<", where),
                      frames[i].function, frames[i].file, frames[i].line);
            for (const LocalsSnapshot* snap : by_frame[i])
                for (const auto& [name, value] : snap->values)
                    log.debug(Fmt("%20s = %s", where), name, value);
        }
    } catch (...) {
        // a failing dump must not disturb the error handling that asked for it
    }
}

}  // namespace qvLog2
