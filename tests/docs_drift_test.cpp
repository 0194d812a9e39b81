// The documentation cannot drift from the code: the configuration options the
// programs read, and their command-line options, are taken from the sources
// and looked up in docs/configuration.md and in the built man pages; the man
// pages render without groff warnings; the committed pictures show what their
// Graphviz sources say.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_options.h"
#include "qvCfg2.h"

#ifndef QV_DOCS_BUILT
// Without the build flag the man page tests skip rather than fail.
#define QV_DOCS_BUILT 0
#endif
#ifndef QV_MAN_DIR
// By default the man pages are looked for in the man directory of the build tree.
#define QV_MAN_DIR QV_BINARY_DIR "/man"
#endif

namespace {

namespace fs = std::filesystem;

// The source and build directories come from compile definitions, and every path below is taken
// relative to one of them.
const fs::path kSource = QV_SOURCE_DIR;
const fs::path kBuild = QV_BINARY_DIR;

// Reads a whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---------------------------------------------------------------------------
// A C++ source seen twice over the same positions: `text` without comments,
// and `code`, which also blanks the contents of string and character literals
// so that brackets and names inside them do not count.

struct Source {
    fs::path path;
    std::string text;
    std::string code;
    std::vector<std::pair<size_t, size_t>> literals;  // [open quote, close quote] of "..."

    // Counts the newlines before pos in text; since blanking keeps every newline, a position in
    // code gives the same line.
    int line_of(size_t pos) const {
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
    }
    // Gives file:line relative to the source directory, as used in every error and Lookup.
    std::string where(size_t pos) const {
        return path.lexically_relative(kSource).string() + ":" + std::to_string(line_of(pos));
    }
};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Walks the file once, recognising line and block comments, raw strings, string literals and
// character literals. Comments are blanked in both views, but literal contents only in code. Only
// ordinary string literals are recorded in literals.
Source lex(const fs::path& path) {
    Source s{path, read_file(path), {}, {}};
    std::string& t = s.text;
    std::string code = t;
    const size_t n = t.size();
    // Replaces characters with spaces but keeps newlines, so positions and line numbers stay the
    // same in every view.
    auto blank = [&](size_t from, size_t to, bool in_text) {
        for (size_t i = from; i < to && i < n; ++i)
            if (t[i] != '\n') {
                code[i] = ' ';
                if (in_text) t[i] = ' ';
            }
    };
    for (size_t i = 0; i < n;) {
        const char c = t[i];
        if (c == '/' && i + 1 < n && t[i + 1] == '/') {
            // A line comment runs to its newline, which is kept; on the last line it runs to the
            // end.
            size_t end = t.find('\n', i);
            if (end == std::string::npos) end = n;
            blank(i, end, true);
            i = end;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            // An unclosed block comment swallows the rest of the file.
            size_t end = t.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            blank(i, end, true);
            i = end;
        } else if (c == 'R' && i + 1 < n && t[i + 1] == '"' && (i == 0 || !ident_char(t[i - 1]))) {
            const size_t open = t.find('(', i + 2);
            // The closing sequence is ), the delimiter written between the quote and (, then a
            // quote: R"x(...)x" closes at )x".
            const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
            size_t end = t.find(close, open);
            end = end == std::string::npos ? n : end + close.size();
            // Blanking starts after the R and takes the quotes too, and nothing is recorded, so
            // raw strings yield neither calls nor options.
            blank(i + 1, end, false);
            i = end;
        } else if (c == '"') {
            size_t j = i + 1;
            while (j < n && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
            s.literals.emplace_back(i, j);
            // The quotes stay in code and only the inside is blanked, so brackets and commas
            // inside a literal never count when calls are split.
            blank(i + 1, j, false);
            i = j + 1;
        } else if (c == '\'' &&
                   !(i > 0 && std::isdigit(static_cast<unsigned char>(t[i - 1])) && i + 1 < n &&
                     std::isdigit(static_cast<unsigned char>(t[i + 1])))) {
            size_t j = i + 1;
            while (j < n && t[j] != '\'') j += t[j] == '\\' ? 2 : 1;
            blank(i + 1, j, false);
            i = j + 1;
        } else {
            ++i;
        }
    }
    s.code = std::move(code);
    return s;
}

// An all-blank string ends up empty: the first erase clears it and the second erases from 0.
std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

// Only \n and \t become control characters; any other escaped character stands for itself, so \"
// gives a quote. A lone trailing backslash is kept.
std::string unescape(const std::string& body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            char e = body[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
            out += body[i];
        }
    }
    return out;
}

// The value of an expression made only of adjacent string literals.
std::optional<std::string> literal_value(const std::string& expr) {
    // The whole expression must be one or more string literals separated only by blanks; a name, a
    // call or an empty expression gives nothing.
    static const std::regex literals(R"(^\s*("(?:[^"\\]|\\.)*"\s*)+$)");
    if (!std::regex_match(expr, literals)) return std::nullopt;
    std::string value;
    // The bodies are unescaped and joined in order, so "in" "stall" gives install.
    static const std::regex one(R"re("((?:[^"\\]|\\.)*)")re");
    for (std::sregex_iterator it(expr.begin(), expr.end(), one), end; it != end; ++it)
        value += unescape((*it)[1]);
    return value;
}

// Counts plain identifiers only; a qualified or member name does not.
bool is_identifier(const std::string& s) {
    static const std::regex ident(R"([A-Za-z_]\w*)");
    return std::regex_match(s, ident);
}

// "const std::string& option" -> "option"; nothing for an expression.
std::optional<std::string> declared_name(const std::string& arg) {
    // Matches a type, optionally const and templated, then *, & or blanks, then the name and an
    // optional default. A bare name has no type before it and so gives nothing.
    static const std::regex decl(
        R"(^(?:const\s+)?[A-Za-z_][\w:]*(?:<.*>)?(?:\s*const)?[\s*&]+(?:const\s*)?[\s*&]*([A-Za-z_]\w*)(?:\s*=.*)?$)");
    std::smatch m;
    if (!std::regex_match(arg, m, decl)) return std::nullopt;
    return m[1].str();
}

// A call or a function header: NAME ( ARGS ).
struct Call {
    // Points at the Source the call was found in, which must outlive the Call.
    const Source* src = nullptr;
    std::string name;  // as written, qualified: "database::create_db"
    size_t pos = 0;    // of the name
    // If the brackets never close, close is the end of the code.
    size_t close = 0;  // of the ")"
    std::vector<std::string> args;
    bool member_access = false;  // called as x.name( or x->name(
};

// Words that can stand before ( without naming a function.
const std::set<std::string> kKeywords = {
    "if",      "for",      "while",    "switch", "catch", "return",  "sizeof",        "decltype",
    "alignof", "noexcept", "throw",    "delete", "new",   "defined", "static_assert", "case",
    "else",    "do",       "co_return"};

// Every ( in code yields one Call, nested calls and function headers included. The name is the run
// of identifier characters and colons just before it, with leading :: dropped.
std::vector<Call> calls_in(const Source& s) {
    std::vector<Call> calls;
    const std::string& c = s.code;
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] != '(') continue;
        size_t end = i;
        while (end > 0 && (c[end - 1] == ' ' || c[end - 1] == '\t')) --end;
        size_t begin = end;
        while (begin > 0 && (ident_char(c[begin - 1]) || c[begin - 1] == ':')) --begin;
        while (begin < end && c[begin] == ':') ++begin;
        // Nothing named before the bracket, as in a cast or a grouping, or a name starting with a
        // digit, means no call.
        if (begin == end || std::isdigit(static_cast<unsigned char>(c[begin]))) continue;
        Call call{&s, c.substr(begin, end - begin), begin, 0, {}, false};
        if (kKeywords.count(call.name)) continue;
        call.member_access =
            (begin > 0 && c[begin - 1] == '.') || (begin > 1 && c.compare(begin - 2, 2, "->") == 0);
        // split the arguments at top-level commas
        int depth = 0;
        size_t arg_start = i + 1;
        size_t j = i;
        for (; j < c.size(); ++j) {
            const char ch = c[j];
            if (ch == '(' || ch == '{' || ch == '[') ++depth;
            if (ch == ')' || ch == '}' || ch == ']') --depth;
            // Depth counts every kind of bracket, and the opening one makes it 1, so f(a, g(b, c))
            // splits only at its first comma and gives a and g(b, c). Arguments are cut from text,
            // so literals keep their contents. An empty argument is kept only before a comma, so
            // f() has none.
            if ((ch == ',' && depth == 1) || depth == 0) {
                std::string arg = trim(s.text.substr(arg_start, j - arg_start));
                if (!arg.empty() || ch == ',') call.args.push_back(arg);
                arg_start = j + 1;
            }
            if (depth == 0) break;
        }
        call.close = j;
        calls.push_back(std::move(call));
    }
    return calls;
}

// The last component of a qualified name.
std::string short_name(const std::string& qualified) {
    size_t colons = qualified.rfind("::");
    return colons == std::string::npos ? qualified : qualified.substr(colons + 2);
}

// A function header whose arguments all declare names. params runs parallel to header.args, and
// the body spans from its { to the matching }.
struct Definition {
    Call header;
    std::vector<std::string> params;  // declared names
    size_t body_begin = 0, body_end = 0;
};

// Function definitions: a header whose arguments are all declarations,
// followed by its body (after qualifiers, or a constructor's initialisers).
std::vector<Definition> definitions_in(const Source& s, const std::vector<Call>& calls) {
    std::vector<Definition> defs;
    const std::string& c = s.code;
    for (const Call& call : calls) {
        if (call.member_access) continue;
        Definition def{call, {}, 0, 0};
        bool all_declared = true;
        for (const auto& arg : call.args) {
            auto name = declared_name(arg);
            if (!name) all_declared = false;
            def.params.push_back(name.value_or(""));
        }
        if (!all_declared) continue;
        // Only const, noexcept, override and final may stand between ) and the body, and only the
        // next 200 characters are looked at.
        static const std::regex qualifiers(R"(^\s*(?:(?:const|noexcept|override|final)\s*)*)");
        std::smatch m;
        const std::string rest = c.substr(call.close + 1, 200);
        std::regex_search(rest, m, qualifiers);
        size_t k = call.close + 1 + m.length(0);
        // A constructor is named X::X, its last two components equal; only then may a : start an
        // initialiser list, which is skipped up to the first {.
        const bool constructor =
            call.name.find("::") != std::string::npos &&
            short_name(call.name) == short_name(call.name.substr(0, call.name.rfind("::")));
        if (k < c.size() && c[k] == ':' && constructor) k = c.find('{', k);
        if (k >= c.size() || c[k] != '{') continue;
        // Braces are matched in code, where literals are blanked, so a brace inside a string does
        // not end the body.
        int depth = 0;
        size_t e = k;
        for (; e < c.size(); ++e) {
            if (c[e] == '{') ++depth;
            if (c[e] == '}' && --depth == 0) break;
        }
        def.body_begin = k;
        def.body_end = e;
        defs.push_back(std::move(def));
    }
    return defs;
}

// ---------------------------------------------------------------------------
// The configuration options the code reads, with the group they are read from.

struct Lookup {
    std::string group;   // "[installation]", "[database ALIAS]", or "" when unknown
    std::string option;  // the option name
    std::string where;   // file:line of the literal's use
};

// Finds each configuration lookup in the given files and the group and option it reads, following
// parameters back through the callers that pass them. An option it cannot name becomes an error.
class OptionScanner {
  public:
    // All files are lexed before any pointer into sources_ is taken, since a later push_back could
    // move earlier Sources and leave the keys of calls_ and defs_ dangling.
    explicit OptionScanner(const std::vector<fs::path>& files) {
        for (const auto& f : files) sources_.push_back(lex(f));
        for (const auto& s : sources_) {
            calls_[&s] = calls_in(s);
            defs_[&s] = definitions_in(s, calls_[&s]);
        }
    }

    // Every lookup in the store's source "file", followed through the
    // functions that hand their group or option on to it.
    std::vector<Lookup> lookups() {
        // A lookup is a member call named get with at least three arguments whose third contains
        // {"file", ...; its first argument is the group and its second the option.
        static const std::regex file_source(R"(\{\s*"file"\s*,)");
        for (const auto& s : sources_)
            for (const Call& call : calls_[&s])
                if (call.member_access && call.name == "get" && call.args.size() >= 3 &&
                    std::regex_search(call.args[2], file_source))
                    resolve(call, Side{call.args[0], {}}, Side{call.args[1], {}}, 0);
        return found_;
    }
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    // One argument: an expression still to be read where it is written, or a
    // value already known.
    struct Side {
        std::string expr;
        std::optional<std::string> value;
    };

    // Returns the innermost function around the call: of the bodies holding its position, the one
    // that opens last.
    const Definition* enclosing(const Call& call) const {
        const Definition* best = nullptr;
        for (const auto& def : defs_.at(call.src))
            if (def.body_begin < call.pos && call.pos < def.body_end &&
                (!best || def.body_begin > best->body_begin))
                best = &def;
        return best;
    }

    // Gives -1 unless the side is a still-unread plain name that is a parameter of the enclosing
    // function. The index counts in params, so it also picks the caller's matching argument.
    static int param_index(const Definition* def, const Side& side) {
        if (!def || side.value || !is_identifier(side.expr)) return -1;
        auto it = std::find(def->params.begin(), def->params.end(), side.expr);
        return it == def->params.end() ? -1 : static_cast<int>(it - def->params.begin());
    }

    // A constant of the file: NAME = "literal";
    std::optional<std::string> constant(const Source& s, const std::string& name) const {
        // The search runs over text, so a commented-out assignment does not count, and the first
        // match wins. name is an identifier at both call sites, so it adds no regex syntax.
        const std::regex def("\\b" + name + R"(\s*=\s*("(?:[^"\\]|\\.)*")\s*;)");
        std::smatch m;
        if (std::regex_search(s.text, m, def)) return literal_value(m[1]);
        return std::nullopt;
    }

    // The kind of group a variable holds where it is set to "KIND " + alias.
    std::optional<std::string> kind_assigned(const Source& s, const std::string& name) const {
        // Matches NAME = "kind " +, NAME("kind " + and NAME{"kind " +. A kind counts only if the
        // file sets that name to one kind alone; two kinds give nothing.
        const std::regex assign("\\b" + name + R"(\s*(?:=|\(|\{)\s*"(\w+) "\s*\+)");
        std::set<std::string> kinds;
        for (std::sregex_iterator it(s.text.begin(), s.text.end(), assign), end; it != end; ++it)
            kinds.insert((*it)[1]);
        if (kinds.size() != 1) return std::nullopt;
        return *kinds.begin();
    }

    // Tries in turn a known value, a literal ("installation" becomes [installation]), an
    // expression starting "kind " +, a file constant, and an assignment in the file. For a member
    // function it then tries an assignment in a file that holds its class's constructor. An
    // unknown group is an empty string.
    std::string group_of(const Call& call, const Definition* def, const Side& side) const {
        if (side.value) return *side.value;
        if (auto v = literal_value(side.expr)) return "[" + *v + "]";
        static const std::regex kind_expr(R"(^"(\w+) "\s*\+)");
        std::smatch m;
        if (std::regex_search(side.expr, m, kind_expr)) return "[" + m[1].str() + " ALIAS]";
        if (!is_identifier(side.expr)) return "";
        if (auto v = constant(*call.src, side.expr)) return "[" + *v + "]";
        if (auto kind = kind_assigned(*call.src, side.expr)) return "[" + *kind + " ALIAS]";
        // a member of a class: where its constructor is
        if (def && def->header.name.find("::") != std::string::npos) {
            const std::string cls = def->header.name.substr(0, def->header.name.rfind("::"));
            for (const auto& s : sources_)
                if (s.code.find(cls + "::" + short_name(cls) + "(") != std::string::npos)
                    if (auto kind = kind_assigned(s, side.expr)) return "[" + *kind + " ALIAS]";
        }
        return "";
    }

    // A function read(const std::string& option) that passes option to get is followed to a call
    // such as read("port"), where the literal settles the option and the lookup is recorded there.
    void resolve(const Call& call, Side group, Side option, int depth) {
        // The depth cap stops a long chain of callers, or a cycle among them, from recursing
        // without end.
        if (depth > 12) {
            errors_.push_back(call.src->where(call.pos) + ": lookup nested too deep");
            return;
        }
        const Definition* def = enclosing(call);
        const int g = param_index(def, group), o = param_index(def, option);
        // A group that is not a parameter is settled here, possibly as an empty string, and
        // travels as a value from now on.
        if (g < 0) group = Side{"", group_of(call, def, group)};
        if (o < 0) {
            std::optional<std::string> name = option.value;
            if (!name) name = literal_value(option.expr);
            if (!name && is_identifier(option.expr)) name = constant(*call.src, option.expr);
            if (!name) {
                errors_.push_back(call.src->where(call.pos) + ": cannot tell which option [" +
                                  option.expr + "] reads; write its name as a literal");
                return;
            }
            option = Side{"", name};
        }
        // Only when neither side depends on a parameter is the lookup recorded.
        if (g < 0 && o < 0) {
            found_.push_back({*group.value, *option.value, call.src->where(call.pos)});
            return;
        }
        // the enclosing function hands its arguments on: follow its callers
        const std::string callee = short_name(def->header.name);
        // Callers must pass at least as many arguments as the highest parameter index used.
        const size_t needed = static_cast<size_t>(std::max(g, o)) + 1;
        for (const auto& s : sources_)
            for (const Call& caller : calls_[&s]) {
                // The header itself appears among the calls and is skipped by its position.
                if (caller.member_access || short_name(caller.name) != callee ||
                    caller.args.size() < needed || caller.pos == def->header.pos)
                    continue;
                if (std::any_of(caller.args.begin(), caller.args.end(),
                                [](const std::string& a) { return declared_name(a).has_value(); }))
                    continue;  // a declaration, not a call
                // Each caller's argument replaces the parameter and is resolved from the caller's
                // own place; a side already known travels on unchanged.
                resolve(caller, g >= 0 ? Side{caller.args[g], {}} : group,
                        o >= 0 ? Side{caller.args[o], {}} : option, depth + 1);
            }
    }

    std::vector<Source> sources_;
    std::map<const Source*, std::vector<Call>> calls_;
    std::map<const Source*, std::vector<Definition>> defs_;
    std::vector<Lookup> found_;
    std::vector<std::string> errors_;
};

// Collects every .cpp and .h file under the given source directories, sorted so that lookups and
// errors come in a stable order.
std::vector<fs::path> sources_under(const std::vector<std::string>& dirs) {
    std::vector<fs::path> files;
    for (const auto& dir : dirs)
        for (const auto& entry : fs::recursive_directory_iterator(kSource / dir))
            if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h")
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// docs/configuration.md: for each "## " heading, the options listed under it
// ("- `name` ...").
std::map<std::string, std::set<std::string>> documented_options() {
    std::map<std::string, std::set<std::string>> doc;
    std::istringstream in(read_file(kSource / "docs/configuration.md"));
    std::string line, heading;
    static const std::regex item(R"(^- `([^`]+)`)");
    while (std::getline(in, line)) {
        // Options listed before the first heading fall under an empty heading.
        if (line.rfind("## ", 0) == 0) heading = trim(line.substr(3));
        std::smatch m;
        if (std::regex_search(line, m, item)) doc[heading].insert(m[1]);
    }
    return doc;
}

// Scans bootstrapper and common. Each scan error becomes a non-fatal failure of the calling test,
// and the lookups found are still returned.
std::vector<Lookup> scanned_lookups() {
    OptionScanner scanner(sources_under({"bootstrapper", "common"}));
    auto lookups = scanner.lookups();
    for (const auto& e : scanner.errors()) ADD_FAILURE() << e;
    return lookups;
}

// The driver's list of known options (which also tells an unknown option
// apart) is the options the code reads, each documented under its group.
TEST(DocsDrift, KnownOptionsAreWhatTheCodeReadsAndAreDocumented) {
    const auto doc = documented_options();
    const auto lookups = scanned_lookups();
    ASSERT_FALSE(lookups.empty()) << "no configuration lookups found in the sources";
    // known holds (heading, option) pairs from the driver's list of groups.
    std::set<std::pair<std::string, std::string>> known;
    for (const auto& group : bootstrap_qv_db_system::known_groups())
        for (const char* option : group.options) known.insert({group.heading(), option});

    std::set<std::pair<std::string, std::string>> read;
    for (const auto& l : lookups) {
        // A lookup whose group could not be told only needs its option to be known in some group.
        // It then marks every known group that has that option as read.
        if (l.group.empty()) {
            const bool anywhere = std::any_of(known.begin(), known.end(),
                                              [&](const auto& k) { return k.second == l.option; });
            EXPECT_TRUE(anywhere)
                << "option `" << l.option << "` (read at " << l.where
                << ") is not in the list of known options (bootstrap_options.cpp)";
            for (const auto& k : known)
                if (k.second == l.option) read.insert(k);
            continue;
        }
        read.insert({l.group, l.option});
        EXPECT_TRUE(known.count({l.group, l.option}))
            << "option `" << l.option << "` of " << l.group << " (read at " << l.where
            << ") is not in the list of known options (bootstrap_options.cpp)";
    }
    // Each known option must be read somewhere and listed under its own heading; a missing heading
    // stops the test.
    for (const auto& [heading, option] : known) {
        EXPECT_TRUE(read.count({heading, option}))
            << "known option `" << option << "` of " << heading << " is read nowhere";
        auto section = doc.find(heading);
        ASSERT_NE(section, doc.end())
            << "docs/configuration.md has no section \"## " << heading << "\"";
        EXPECT_TRUE(section->second.count(option))
            << "option `" << option << "` of " << heading << " is not listed under \"## " << heading
            << "\" in docs/configuration.md";
    }
}

// The sample configurations, and the examples in docs/configuration.md.
std::map<std::string, std::string> example_configurations() {
    std::map<std::string, std::string> examples;
    for (const auto& entry : fs::directory_iterator(kSource / "etc"))
        if (entry.path().extension() == ".conf")
            examples["etc/" + entry.path().filename().string()] = read_file(entry.path());
    const std::string doc = read_file(kSource / "docs/configuration.md");
    // Only fences with nothing after the backticks match, and a block's text may hold no backtick;
    // blocks are numbered from 1 in document order.
    static const std::regex fenced("\n```\n([^`]*)```");
    int n = 0;
    for (std::sregex_iterator it(doc.begin(), doc.end(), fenced), end; it != end; ++it)
        examples["docs/configuration.md example " + std::to_string(++n)] = (*it)[1];
    return examples;
}

// Everything the examples set must be an option the program reads: this
// keeps the examples honest and proves that the scan finds the options.
TEST(DocsDrift, EveryOptionOfTheExamplesIsOneTheCodeReads) {
    std::set<std::pair<std::string, std::string>> scanned;
    for (const auto& l : scanned_lookups()) scanned.insert({l.group, l.option});
    // Alias groups such as database main get the scanner's name, [database ALIAS]; any other group
    // is put in brackets as written.
    static const std::regex kind_group(R"(^(server|database|bundle|user) .+$)");
    int checked = 0;
    for (const auto& [name, content] : example_configurations()) {
        std::istringstream in(content);
        // parse_INI_stream gives each setting as group::option with its value, and only the path
        // is used here.
        for (const auto& [path, value] : qvCfg2::parse_INI_stream(in, "utf8", name)) {
            const size_t sep = path.find("::");
            const std::string group = path.substr(0, sep), option = path.substr(sep + 2);
            std::smatch m;
            const std::string heading = std::regex_match(group, m, kind_group)
                                            ? "[" + m[1].str() + " ALIAS]"
                                            : "[" + group + "]";
            EXPECT_TRUE(scanned.count({heading, option}))
                << name << ": " << heading << " `" << option
                << "` is set there but is not among the options the code reads";
            ++checked;
        }
    }
    // More than 40 settings must be checked, so a set of examples that failed to load shows up.
    EXPECT_GT(checked, 40) << "the examples were not read";
}

// ---------------------------------------------------------------------------
// Command-line options and man pages.

struct Program {
    std::string name;
    std::vector<fs::path> files;
};

// bootstrap_qv_db_system: main.cpp and the driver files that read the command
// line; every other program: bootstrapper/qv_<name>_main.cpp (in wx/ those of
// the wxWidgets edge).
std::vector<Program> programs() {
    std::vector<Program> progs;
    Program driver{"bootstrap_qv_db_system", {kSource / "bootstrapper/main.cpp"}};
    static const std::regex front_end(R"(^(qv_\w+)_main\.cpp$)");
    for (const auto& entry : fs::directory_iterator(kSource / "bootstrapper/wx")) {
        const std::string file = entry.path().filename().string();
        std::smatch m;
        // A wxWidgets front end counts only when its binary was built.
        if (std::regex_match(file, m, front_end) && fs::exists(kBuild / m[1].str()))
            progs.push_back({m[1], {entry.path()}});
    }
    for (const auto& entry : fs::directory_iterator(kSource / "bootstrapper")) {
        const std::string file = entry.path().filename().string();
        std::smatch m;
        if (std::regex_match(file, m, front_end)) {
            progs.push_back({m[1], {entry.path()}});
        } else if (entry.path().extension() == ".cpp" && file != "main.cpp") {
            const std::string code = lex(entry.path()).code;
            if (code.find("add_cli(") != std::string::npos ||
                code.find("qvCommandLine::Program") != std::string::npos)
                driver.files.push_back(entry.path());
        }
    }
    progs.push_back(driver);
    std::sort(progs.begin(), progs.end(),
              [](const Program& a, const Program& b) { return a.name < b.name; });
    return progs;
}

// Holds the raw status from pclose(), or -1 when popen() failed. Compare it only with 0, since a
// nonzero exit comes back encoded as a wait status.
struct Command {
    int status;
    std::string output;  // standard output and standard error
};

// Declared here because command_line_options() runs programs before run() is defined.
Command run(const std::string& command);

// Options named in the program's string literals ("--dsn=", "[--quiet]", "-h")
// and declared to the store's command-line parser (add_cli).
std::set<std::string> command_line_options(const Program& prog) {
    std::set<std::string> options;
    // A long option is -- followed by lowercase letters, digits and hyphens, at the start or after
    // a blank, [, |, ( or comma. So "[--quiet|--dsn=DSN]" gives --quiet and --dsn. A short option
    // must be the whole literal, as in "-h".
    static const std::regex long_option(R"((?:^|[\s\[|(,])(--[a-z][a-z0-9-]*))");
    static const std::regex short_option(R"(^-[A-Za-z]$)");
    for (const auto& file : prog.files) {
        const Source s = lex(file);
        for (const auto& [open, close] : s.literals) {
            const std::string value = unescape(s.text.substr(open + 1, close - open - 1));
            for (std::sregex_iterator it(value.begin(), value.end(), long_option), end; it != end;
                 ++it)
                options.insert((*it)[1]);
            if (std::regex_match(value, short_option)) options.insert(value);
        }
        for (const Call& call : calls_in(s)) {
            if (short_name(call.name) != "add_cli" || call.args.size() < 4) continue;
            // add_cli's third argument holds option letters, with colons skipped; its fourth names
            // the long options, each with an optional trailing =.
            if (auto letters = literal_value(call.args[2]))
                for (char letter : *letters)
                    if (letter != ':') options.insert(std::string("-") + letter);
            static const std::regex name(R"("([a-z][a-z0-9-]*)=?")");
            for (std::sregex_iterator it(call.args[3].begin(), call.args[3].end(), name), end;
                 it != end; ++it)
                options.insert("--" + (*it)[1].str());
        }
    }
    // and every option the built program's usage shows
    const fs::path binary = kBuild / prog.name;
    if (fs::exists(binary)) {
        // The usage is taken with DISPLAY removed and HOME pointed at a fresh temporary directory,
        // which is removed afterwards.
        const Command help = run("home=$(mktemp -d) && env -u DISPLAY HOME=\"$home\" '" +
                                 binary.string() + "' --help; rm -rf \"$home\"");
        // Here short options count too: - or -- and a letter at the start of a word.
        static const std::regex shown(R"((?:^|[\s\[|(,])(--?[A-Za-z][a-z0-9-]*))");
        for (std::sregex_iterator it(help.output.begin(), help.output.end(), shown), end; it != end;
             ++it)
            options.insert((*it)[1]);
    }
    return options;
}

Command run(const std::string& command) {
    Command result{-1, {}};
    // Standard error is merged into the pipe, so output holds both streams.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        result.output.append(buf.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

// Single quotes keep blanks in the path from splitting it into several shell words.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<fs::path> built_man_pages() {
    std::vector<fs::path> pages;
    // With no man directory there are no pages, and the page-count check then fails.
    if (!fs::is_directory(QV_MAN_DIR)) return pages;
    for (const auto& entry : fs::recursive_directory_iterator(QV_MAN_DIR))
        if (entry.is_regular_file()) pages.push_back(entry.path());
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The macro is an if with no braces, so it must stand as a whole statement at the top of a test.
#define REQUIRE_BUILT_DOCS()                                                     \
    if (!QV_DOCS_BUILT)                                                          \
    GTEST_SKIP() << "the man pages were not built (pandoc or graphviz missing: " \
                    "bash tools/install-deps.sh)"

// For each program, every option found in its sources and its usage must appear as a word in its
// rendered man page, and the page must explain exit statuses 0, 1 and 2.
TEST(DocsDrift, EveryCommandLineOptionIsInItsManPage) {
    REQUIRE_BUILT_DOCS();
    for (const auto& prog : programs()) {
        SCOPED_TRACE(prog.name);
        const auto options = command_line_options(prog);
        // every program reads --help or --log-file: a scan that finds neither is broken
        EXPECT_TRUE(options.count("--help") || options.count("--log-file"))
            << "the option scan found neither --help nor --log-file";
        const fs::path page = fs::path(QV_MAN_DIR) / "man1" / (prog.name + ".1");
        ASSERT_TRUE(fs::exists(page))
            << "no man page " << page << " for the program " << prog.name << " (add docs/man/"
            << prog.name << ".1.md and build it in docs/CMakeLists.txt)";
        // one long line per paragraph, so no option is broken across lines
        const Command text =
            run("groff -man -Tascii -rLL=2000n -rHY=0 -P-c -P-b -P-u " + quoted(page));
        ASSERT_EQ(text.status, 0) << text.output;
        for (const auto& option : options) {
            // The option may not touch a letter, digit or hyphen on either side, so --log is not
            // found inside --log-file.
            const std::regex shown("(^|[^A-Za-z0-9-])" + option + "([^A-Za-z0-9-]|$)");
            EXPECT_TRUE(std::regex_search(text.output, shown))
                << "option " << option << " is missing from " << page.filename();
        }
        // the exit statuses, a wrong command line's 2 among them
        const size_t exit_status = text.output.find("\nEXIT STATUS\n");
        ASSERT_NE(exit_status, std::string::npos) << page.filename() << " has no EXIT STATUS";
        const std::string statuses = text.output.substr(exit_status);
        // groff renders each status as a tag indented seven spaces at the start of a line.
        for (const char* status : {"\n       0 ", "\n       1 ", "\n       2 "})
            EXPECT_NE(statuses.find(status), std::string::npos)
                << page.filename() << " does not explain status [" << status << "]";
    }
}

TEST(DocsDrift, ManPagesRenderWithoutWarnings) {
    REQUIRE_BUILT_DOCS();
    const auto pages = built_man_pages();
    ASSERT_GE(pages.size(), 4u) << "expected the pages of the programs and the configuration";
    for (const auto& page : pages) {
        // -ww turns on all warnings and -z discards the formatted output, so any text left over is
        // a warning.
        const Command check = run("groff -man -ww -z " + quoted(page));
        EXPECT_EQ(check.status, 0) << page;
        EXPECT_EQ(check.output, "") << page;
    }
}

// The texts of an SVG picture, with character references decoded.
std::set<std::string> svg_texts(const std::string& svg) {
    static const std::regex text(R"(<text[^>]*>([^<]*)</text>)");
    static const std::map<std::string, char> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::set<std::string> texts;
    for (std::sregex_iterator it(svg.begin(), svg.end(), text), end; it != end; ++it) {
        const std::string raw = (*it)[1];
        std::string decoded;
        for (size_t i = 0; i < raw.size(); ++i) {
            const size_t semi = raw.find(';', i);
            // An & with no ; after it is kept as it is.
            if (raw[i] != '&' || semi == std::string::npos) {
                decoded += raw[i];
                continue;
            }
            const std::string ref = raw.substr(i + 1, semi - i - 1);
            // A numeric reference, hexadecimal or decimal, becomes one char; an unknown named
            // reference becomes ?.
            if (ref.rfind("#x", 0) == 0)
                decoded += static_cast<char>(std::stoi(ref.substr(2), nullptr, 16));
            else if (ref.rfind('#', 0) == 0)
                decoded += static_cast<char>(std::stoi(ref.substr(1)));
            else
                decoded += named.count(ref) ? named.at(ref) : '?';
            i = semi;
        }
        texts.insert(decoded);
    }
    return texts;
}

// The README shows the committed pictures; each must show every label of its
// Graphviz source (cmake --build build --target update-doc-images refreshes them).
TEST(DocsDrift, CommittedPicturesShowTheirSources) {
    static const std::regex label(R"re(label="((?:[^"\\]|\\.)*)")re");
    int pictures = 0;
    for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
        if (entry.path().extension() != ".dot") continue;
        ++pictures;
        const fs::path svg = kSource / "docs/images" / (entry.path().stem().string() + ".svg");
        ASSERT_TRUE(fs::exists(svg)) << svg << " is missing";
        const auto shown = svg_texts(read_file(svg));
        const std::string source = read_file(entry.path());
        for (std::sregex_iterator it(source.begin(), source.end(), label), end; it != end; ++it) {
            std::string text = (*it)[1];
            // Each \n in a label starts a new line of the picture, and each line must be the text
            // of some element.
            for (size_t p; (p = text.find("\\n")) != std::string::npos;) text.replace(p, 2, "\n");
            std::istringstream lines(unescape(text));
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(shown.count(line)) << svg.filename() << " does not show \"" << line
                                               << "\" from " << entry.path().filename();
        }
    }
    // At least two pictures are needed, so a docs directory with none is noticed.
    EXPECT_GE(pictures, 2);
}

}  // namespace
