// The stack dump: frames outermost first, local values under their frames.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "log_capture.h"
#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvLog2_symbols.h"

namespace {

int g_raise_line = 0;
bool g_raise = true;  // not known to be always true: the raising function may return

[[gnu::noinline]] void raise_inner() {
    std::string table = "clin.episode";
    std::vector<unsigned char> raw = {'a', 0xff, 'b'};
    QV_FRAME_LOCALS(table, raw);
    g_raise_line = __LINE__ + 1;
    if (g_raise) throw qvExceptions::ConstructorError("cannot build");
}

[[gnu::noinline]] void recurse(int depth) {
    QV_FRAME_LOCALS(depth);
    if (depth == 0)
        raise_inner();
    else
        recurse(depth - 1);
    asm volatile("");  // keeps the call from becoming a jump
}

[[gnu::noinline]] void call_outer() {
    int count = 3;
    QV_FRAME_LOCALS(count);
    recurse(1);
    asm volatile("");
}

struct Dump {
    struct Frame {
        std::string function, file, line;
        std::vector<std::string> locals;
    };
    std::vector<std::string> head;  // messages before the first frame
    std::vector<Frame> frames;
};

Dump parse(const std::vector<std::string>& lines) {
    static const std::regex frame(R"(^>>> execution frame \[(.*)\] in \[(.*)\] at line (.*) <<<$)");
    Dump d;
    for (const auto& line : lines) {
        std::string msg = qvtest::message_of(line);
        std::smatch m;
        if (std::regex_match(msg, m, frame))
            d.frames.push_back({m[1], m[2], m[3], {}});
        else if (d.frames.empty())
            d.head.push_back(msg);
        else
            d.frames.back().locals.push_back(msg);
    }
    return d;
}

std::string bare(const std::string& function) {
    return qvLog2::detail::bare_function_name(function);
}

}  // namespace

TEST(LogStackTrace, WithoutAnyErrorSaysSo) {
    qvLog2::remember_unhandled(nullptr);
    qvtest::LogCapture capture;
    qvLog2::log_stack_trace("never shown");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("  DEBUG     qv.logging ("), std::string::npos) << lines[0];
    EXPECT_EQ(qvtest::message_of(lines[0]), "no stack to trace");
}

TEST(LogStackTrace, FramesOfTheHandledErrorWithTheirLocals) {
    qvtest::LogCapture capture;
    try {
        call_outer();
    } catch (const qvExceptions::Error&) {
        qvLog2::log_stack_trace("query failed");
    }
    for (const auto& line : capture.lines())
        EXPECT_NE(line.find("  DEBUG     qv.logging ("), std::string::npos) << line;
    Dump d = parse(capture.lines());
    ASSERT_EQ(d.head, (std::vector<std::string>{"query failed", "stack trace follows:",
                                                "(locals by frame, outmost frame first)"}));
    ASSERT_GE(d.frames.size(), 5u);
    EXPECT_EQ(d.frames.front().function, "main") << "outermost first, ends at main";

    // the innermost frame is where the error was raised, not its constructor
    const auto& inner = d.frames.back();
    EXPECT_EQ(bare(inner.function), "raise_inner");
    EXPECT_TRUE(inner.file.ends_with("/tests/log_stack_test.cpp")) << inner.file;
    EXPECT_EQ(inner.line, std::to_string(g_raise_line));
    std::vector<std::string> inner_locals = inner.locals;
    std::sort(inner_locals.begin(), inner_locals.end());
    EXPECT_EQ(inner_locals, (std::vector<std::string>{"                 raw = a\xEF\xBF\xBD"
                                                      "b",
                                                      "               table = clin.episode"}));

    // call_outer -> recurse(1) -> recurse(0) -> raise_inner, each with its own values
    size_t n = d.frames.size();
    EXPECT_EQ(bare(d.frames[n - 2].function), "recurse");
    EXPECT_EQ(d.frames[n - 2].locals, std::vector<std::string>{"               depth = 0"});
    EXPECT_EQ(bare(d.frames[n - 3].function), "recurse");
    EXPECT_EQ(d.frames[n - 3].locals, std::vector<std::string>{"               depth = 1"});
    EXPECT_EQ(bare(d.frames[n - 4].function), "call_outer");
    EXPECT_EQ(d.frames[n - 4].locals, std::vector<std::string>{"               count = 3"});
    for (size_t i = 0; i + 4 < n; ++i) EXPECT_TRUE(d.frames[i].locals.empty());
}

TEST(LogStackTrace, LastUnhandledErrorOutsideAHandler) {
    std::exception_ptr unhandled;
    try {
        call_outer();
    } catch (...) {
        unhandled = std::current_exception();
    }
    qvLog2::remember_unhandled(unhandled);
    qvtest::LogCapture capture;
    qvLog2::log_stack_trace();
    qvLog2::remember_unhandled(nullptr);

    Dump d = parse(capture.lines());
    EXPECT_EQ(d.head, (std::vector<std::string>{"stack trace follows:",
                                                "(locals by frame, outmost frame first)"}));
    ASSERT_FALSE(d.frames.empty());
    EXPECT_EQ(bare(d.frames.back().function), "raise_inner");
}

// An error from outside this system has no recorded stack: its handler's is shown.
TEST(LogStackTrace, ForeignErrorShowsTheStackOfItsHandler) {
    qvtest::LogCapture capture;
    try {
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
        qvLog2::log_stack_trace();
    }
    Dump d = parse(capture.lines());
    ASSERT_FALSE(d.head.empty());
    EXPECT_EQ(d.head[0],
              "no stack recorded with [std::runtime_error: boom], showing the stack "
              "of its handler");
    ASSERT_FALSE(d.frames.empty());
    EXPECT_EQ(d.frames.back().function,
              "LogStackTrace_ForeignErrorShowsTheStackOfItsHandler_Test::TestBody");
}

TEST(LogStackTrace, FunctionNamesAsCompilerAndDemanglerSpellThem) {
    const struct {
        std::string spelled, stripped, bare;
    } cases[] = {
        {"void qvPsql::Psql::run(std::string const&) const", "qvPsql::Psql::run", "run"},
        {"qvPG2::(anonymous namespace)::f(int) [clone .cold]", "qvPG2::(anonymous namespace)::f",
         "f"},
        {"std::vector<int, std::allocator<int> > ns::make<int>(int)", "ns::make<int>", "make"},
        {"bool ns::operator<(ns::A const&, ns::A const&)", "ns::operator<", "operator<"},
        {"ns::C::operator()(int) const", "ns::C::operator()", "operator()"},
        {"ns::f()::{lambda(int)#1}::operator()(int) const", "ns::f()::{lambda(int)#1}::operator()",
         "operator()"},
        {"void ns::f(T) [with T = int]", "ns::f", "f"},       // __PRETTY_FUNCTION__
        {"void {anonymous}::g(int)", "{anonymous}::g", "g"},  // __PRETTY_FUNCTION__
        {"ns::f()::<lambda(int)>", "ns::f()::<lambda(int)>", "operator()"},
        {"main", "main", "main"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qvLog2::detail::strip_parameters(c.spelled), c.stripped) << c.spelled;
        EXPECT_EQ(qvLog2::detail::bare_function_name(c.spelled), c.bare) << c.spelled;
    }
}
