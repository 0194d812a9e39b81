// The configuration store: shared state, sources, policies, loading files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.h"
#include "qvCfg2.h"
#include "temp_dir.h"

using qvCfg2::OptionValue;
using qvCfg2::Policy;
using qvCfg2::qvCfgData;
using qvCfg2::SourceOrder;
using qvCfg2::ValueList;
using List = std::vector<std::string>;

namespace {

// The store is one per process: every test works on source names of its own.

struct OtherState {
    // The state both counter classes share as a type; each class still gets an instance of its
    // own.
    int counter = 0;
};
// The class itself is the first template argument, and the test shows the shared state is kept per
// class: cCounter and cOtherCounter use the same state type but do not see each other's counter.
class cCounter : public qvBorg::cBorg<cCounter, OtherState> {
  public:
    // Returns a reference into the shared state, so a write through one object is seen by every
    // other object of the class.
    int& counter() { return borg_state().counter; }
};
class cOtherCounter : public qvBorg::cBorg<cOtherCounter, OtherState> {
  public:
    int& counter() { return borg_state().counter; }
};

// The state is one per process and not reset, so the zero for other holds only while no other test
// writes to cOtherCounter.
TEST(CfgBorg, ObjectsOfOneClassShareOneStateAndClassesDoNot) {
    cCounter a;
    cCounter b;
    cOtherCounter other;
    a.counter() = 7;
    EXPECT_EQ(b.counter(), 7);
    // A temporary made after the write sees 7 as well, so the state does not live in any one
    // object.
    EXPECT_EQ(cCounter().counter(), 7);
    EXPECT_EQ(other.counter(), 0);

    // Two qvCfgData objects are one store: a source added through first is read through second,
    // and a removal through second is seen by first.
    qvCfgData first;
    first.add_stream_source("borg-src", std::vector<std::string>{"[g]", "x = 1"});
    qvCfgData second;
    EXPECT_EQ(second.get("g", "x", {{"borg-src"}}), OptionValue("1"));
    second.remove_source("borg-src");
    EXPECT_FALSE(first.has_source("borg-src"));
}

struct LookupCase {
    const char* what;
    std::optional<std::string> group;
    const char* option;
    SourceOrder order;
    std::optional<OptionValue> expected;
};

// Both sources define g::t and g::l, only lk-b defines g::only, and each has a group named after
// its source.
TEST(CfgStore, LooksUpAlongTheSourceOrder) {
    qvCfgData cfg;
    cfg.add_stream_source("lk-a", std::vector<std::string>{"[g]", "t = a", "l = $l$", "a1", "a2",
                                                           "$l$", "[lk-a]", "own = A"});
    cfg.add_stream_source("lk-b", std::vector<std::string>{"[g]", "t = b", "l = $l$", "b1", "$l$",
                                                           "only = b", "[lk-b]", "own = B"});
    // A source with no policy uses Return, which answers with the first value found. Append adds
    // one element per source, keeping a list whole. Extend spreads list items and adds text as one
    // element. A later Return throws away what was collected. With no group, the first source's
    // name is the group, so order lk-b then lk-a reads "lk-b::own" and gives "B".
    const LookupCase cases[] = {
        {"return answers the first source that has it",
         "g",
         "t",
         {{"lk-a"}, {"lk-b"}},
         OptionValue("a")},
        {"a source without the option is passed over",
         "g",
         "only",
         {{"lk-a"}, {"lk-b"}},
         OptionValue("b")},
        {"...and so is an unknown source", "g", "t", {{"lk-none"}, {"lk-b"}}, OptionValue("b")},
        {"return gives a list whole", "g", "l", {{"lk-b"}}, OptionValue(List{"b1"})},
        {"missing everywhere is absent",
         "g",
         "nothing",
         {{"lk-a"}, {"lk-b", Policy::Append}},
         std::nullopt},
        {"append collects one element per value",
         "g",
         "t",
         {{"lk-a", Policy::Append}, {"lk-b", Policy::Append}},
         OptionValue(ValueList{"a", "b"})},
        {"append keeps a list as one element",
         "g",
         "l",
         {{"lk-a", Policy::Append}, {"lk-b", Policy::Append}},
         OptionValue(ValueList{List{"a1", "a2"}, List{"b1"}})},
        {"extend spreads list items, in source order",
         "g",
         "l",
         {{"lk-a", Policy::Extend}, {"lk-b", Policy::Extend}},
         OptionValue(ValueList{"a1", "a2", "b1"})},
        {"extend takes a text as one element",
         "g",
         "t",
         {{"lk-b", Policy::Extend}, {"lk-a", Policy::Extend}},
         OptionValue(ValueList{"b", "a"})},
        {"a later return drops what was collected",
         "g",
         "t",
         {{"lk-a", Policy::Append}, {"lk-b", Policy::Return}},
         OptionValue("b")},
        {"without a group the first source names the group",
         std::nullopt,
         "own",
         {{"lk-b"}, {"lk-a"}},
         OptionValue("B")},
        {"an empty order finds nothing", "g", "t", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cfg.get(c.group, c.option, c.order), c.expected);
    }
    // The store lives for the whole process, so removing the sources keeps them out of later
    // tests.
    cfg.remove_source("lk-a");
    cfg.remove_source("lk-b");
}

// With no group and no source, the option goes into "internal" and is found by the default source
// order.
TEST(CfgStore, SetOptionStoresInMemoryOnly) {
    qvCfgData cfg;
    cfg.set_option("so-flag", true);
    EXPECT_EQ(cfg.get(std::nullopt, "so-flag"),
              OptionValue(true));  // default: "internal", its own group
    EXPECT_EQ(cfg.get("internal", "so-flag", {{"internal"}}), OptionValue(true));

    cfg.add_stream_source("so-file", std::vector<std::string>{"[user postgres]", "name = x"});
    // Writes into an existing file source in memory only. The file's "x" is replaced for this
    // source and the file on disk is not touched.
    cfg.set_option("name", "postgres", "user postgres", "so-file");
    EXPECT_EQ(cfg.get("user postgres", "name", {{"so-file"}}), OptionValue("postgres"));
    // With no group, the option goes into the group named after the source, which is why a lookup
    // with no group and order so-file finds it.
    cfg.set_option("list", List{"a"}, std::nullopt, "so-file");
    EXPECT_EQ(cfg.get(std::nullopt, "list", {{"so-file"}}), OptionValue(List{"a"}));

    // Writing to an unknown source throws KeyError and does not create the source as a side
    // effect.
    EXPECT_THROW(cfg.set_option("x", "v", "g", "so-no-such-source"), qvExceptions::KeyError);
    EXPECT_FALSE(cfg.has_source("so-no-such-source"));
    // An empty option name is refused.
    EXPECT_THROW(cfg.set_option("", "v"), std::invalid_argument);
    cfg.remove_source("so-file");
}

// Loading another file under a source name that is already in use replaces the source whole, so
// every option of the first file is gone, both groups included.
TEST(CfgStore, FileSourcesReplaceEachOtherWhole) {
    qvtest::TempDir dir("qvcfg");
    std::string first = dir.write(
        "first.conf",
        "[installation]\nconfig files = $config files$\na.conf\n$config files$\n[x]\nold = 1\n");
    std::string second =
        dir.write("second.conf", "[installation]\nbundles = $bundles$\ncore\n$bundles$\n");
    qvCfgData cfg;
    cfg.add_file_source("fs-file", first);
    EXPECT_EQ(cfg.get("installation", "config files", {{"fs-file"}}), OptionValue(List{"a.conf"}));
    // source_files maps each source name to the path it was read from.
    EXPECT_EQ(cfg.source_files().at("fs-file"), first);

    cfg.add_file_source("fs-file", second);
    EXPECT_EQ(cfg.get("installation", "bundles", {{"fs-file"}}), OptionValue(List{"core"}));
    EXPECT_EQ(cfg.get("installation", "config files", {{"fs-file"}}), std::nullopt);
    EXPECT_EQ(cfg.get("x", "old", {{"fs-file"}}), std::nullopt);
    EXPECT_EQ(cfg.source_files().at("fs-file"), second);

    // a file that cannot be opened (or is a directory) is an empty source, not an error
    qvtest::LogCapture log;
    // A file that cannot be opened keeps the source name as an empty source whose path is
    // std::nullopt, and a message is logged.
    cfg.add_file_source("fs-file", dir.path("missing.conf"));
    EXPECT_TRUE(cfg.has_source("fs-file"));
    EXPECT_EQ(cfg.get("installation", "bundles", {{"fs-file"}}), std::nullopt);
    EXPECT_EQ(cfg.source_files().at("fs-file"), std::nullopt);
    EXPECT_TRUE(
        log.contains("cannot open [" + dir.path("missing.conf") + "], keeping as dummy source"));
    // dir.path("") is the directory itself, which is also kept as a source with no path.
    cfg.add_file_source("fs-dir", dir.path(""));
    EXPECT_EQ(cfg.source_files().at("fs-dir"), std::nullopt);
    // A std::nullopt path makes an empty source straight away.
    cfg.add_file_source("fs-none", std::nullopt);
    EXPECT_TRUE(cfg.has_source("fs-none"));

    // Removing a source also drops its entry from source_files.
    for (const char* s : {"fs-file", "fs-dir", "fs-none"}) {
        cfg.remove_source(s);
        EXPECT_FALSE(cfg.has_source(s));
        EXPECT_EQ(cfg.source_files().count(s), 0u);
    }
}

// Reading a FIFO would wait for a writer, and a device may never end: both
// are refused like a file that cannot be opened.
TEST(CfgStore, AFifoOrADeviceIsRefusedInsteadOfRead) {
    qvtest::TempDir dir("qvcfg");
    const std::string fifo = dir.path("pipe.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // should the store wait on the FIFO after all, a writer comes along and
    // hands it a configuration, which the checks below then find
    std::thread writer([&fifo] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;  // nobody reads: as it should be
        const std::string text = "[g]\nx = from the pipe\n";
        [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
    });
    qvtest::LogCapture log;
    qvCfgData cfg;
    cfg.add_file_source("fifo-src", fifo);
    // The join comes before the checks so the writer's attempt is over whatever the store did.
    writer.join();
    EXPECT_EQ(cfg.get("g", "x", {{"fifo-src"}}), std::nullopt);
    EXPECT_EQ(cfg.source_files().at("fifo-src"), std::nullopt);
    EXPECT_TRUE(log.contains("cannot open [" + fifo + "], keeping as dummy source"));

    // /dev/zero never reaches end of file. It is refused the same way, and reusing the source name
    // replaces the FIFO's entry.
    cfg.add_file_source("fifo-src", "/dev/zero");
    EXPECT_EQ(cfg.source_files().at("fifo-src"), std::nullopt);
    EXPECT_TRUE(log.contains("cannot open [/dev/zero], keeping as dummy source"));
    cfg.remove_source("fifo-src");
}

TEST(CfgStore, AFailedParseKeepsTheSourceAsItWas) {
    qvtest::TempDir dir("qvcfg");
    std::string good = dir.write("good.conf", "[g]\nx = 1\n");
    qvCfgData cfg;
    cfg.add_file_source("pf-src", good);
    // The three texts break as an unterminated group line, an unclosed list and a byte that is not
    // valid UTF-8.
    const char* broken[] = {"[g]\nx = 2\n[oops\n", "[g]\nl = $l$\n", "[g]\nx = \xff\n"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        std::string bad = dir.write("bad.conf", text);
        // Each failure throws qvExceptions::Error and keeps the earlier contents and path, whether
        // the bad input comes from a file or a stream.
        EXPECT_THROW(cfg.add_file_source("pf-src", bad), qvExceptions::Error);
        EXPECT_EQ(cfg.get("g", "x", {{"pf-src"}}), OptionValue("1"));
        EXPECT_EQ(cfg.source_files().at("pf-src"), good);
        EXPECT_THROW(cfg.add_stream_source("pf-src", std::vector<std::string>{text}),
                     qvExceptions::Error);
        EXPECT_EQ(cfg.get("g", "x", {{"pf-src"}}), OptionValue("1"));
    }
    cfg.remove_source("pf-src");
}

// Two sources read the same file. Reloading by path rereads both, and the stream source keeps its
// value, which gives "2", "2", "s" in append order.
TEST(CfgStore, ReloadRereadsEverySourceOfTheFile) {
    qvtest::TempDir dir("qvcfg");
    std::string file = dir.write("v.conf", "[g]\nx = 1\n");
    qvCfgData cfg;
    cfg.add_file_source("rl-one", file);
    cfg.add_file_source("rl-two", file);
    cfg.add_stream_source("rl-stream", std::vector<std::string>{"[g]", "x = s"});
    dir.write("v.conf", "[g]\nx = 2\n");
    cfg.reload_file_source(file);
    EXPECT_EQ(cfg.get("g", "x",
                      {{"rl-one", Policy::Append},
                       {"rl-two", Policy::Append},
                       {"rl-stream", Policy::Append}}),
              OptionValue(ValueList{"2", "2", "s"}));
    // Reload finds sources by file path, so a path no source was read from changes nothing.
    cfg.reload_file_source(dir.path("unknown.conf"));  // no source has it: nothing happens
    EXPECT_FALSE(cfg.has_source("unknown.conf"));
    for (const char* s : {"rl-one", "rl-two", "rl-stream"}) cfg.remove_source(s);
    cfg.remove_source("rl-one");  // unknown by now: only logged
}

}  // namespace
