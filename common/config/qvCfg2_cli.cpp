// The command-line source, parsed with glibc's getopt_long.
#include <getopt.h>

#include "qvCfg2_internal.h"

namespace qvCfg2 {

namespace {

// getopt_long answers these for long option i, above every short option letter
constexpr int kLongBase = 0x1000;

struct LongOption {
    std::string name;  // without dashes and without the trailing "="
    bool takes_value;
};

// getopt_long keeps its scan state in globals; this resets it on entry and
// leaves it in its initial state on exit, so the parse can run many times.
class GetoptScan {
  public:
    GetoptScan() {
        opterr_ = opterr;
        opterr = 0;  // errors become CommandLineError, not text on stderr
        optind = 0;  // 0 makes glibc re-initialise completely
    }
    ~GetoptScan() {
        optind = 1;
        opterr = opterr_;
    }
    GetoptScan(const GetoptScan&) = delete;
    GetoptScan& operator=(const GetoptScan&) = delete;

  private:
    int opterr_;
};

// "--conf-fil=x" -> "--conf-fil"
std::string option_as_written(const char* word) {
    std::string w = word ? word : "";
    return w.substr(0, w.find('='));
}

std::vector<std::string> long_matches(const std::vector<LongOption>& longs,
                                      const std::string& written) {
    std::string prefix = written.substr(written.compare(0, 2, "--") == 0 ? 2 : 0);
    std::vector<std::string> names;
    for (const auto& opt : longs)
        if (opt.name.compare(0, prefix.size(), prefix) == 0) names.push_back("--" + opt.name);
    return names;
}

[[noreturn]] void reject(const std::string& msg, const std::string& option) {
    detail::log().error("%s", msg);
    throw CommandLineError(msg, option);
}

}  // namespace

void qvCfgData::add_cli(const std::vector<std::string>& args, const std::string& short_options,
                        const std::vector<std::string>& long_options) {
    auto& log = detail::log();
    log.info("adding command line arguments");
    log.debug("raw command line is:");
    log.debug("%s", to_text(Value(args)));

    std::vector<LongOption> longs;
    std::vector<option> table;
    for (const std::string& spec : long_options) {
        bool takes_value = !spec.empty() && spec.back() == '=';
        longs.push_back({takes_value ? spec.substr(0, spec.size() - 1) : spec, takes_value});
    }
    for (size_t i = 0; i < longs.size(); ++i)
        table.push_back({longs[i].name.c_str(),
                         longs[i].takes_value ? required_argument : no_argument, nullptr,
                         kLongBase + static_cast<int>(i)});
    table.push_back({nullptr, 0, nullptr, 0});

    // "-": non-options come back in place (code 1) whatever POSIXLY_CORRECT says;
    // ":": a missing value is told apart from an unknown option
    const std::string optstring = "-:" + short_options;

    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back("qvCfg2");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Options cli;
    GetoptScan scan;
    int code;
    while ((code = getopt_long(argc, argv.data(), optstring.c_str(), table.data(), nullptr)) !=
           -1) {
        if (code == 1) continue;  // not an option: dropped
        if (code == ':') {
            std::string name = optopt >= kLongBase ? "--" + longs[optopt - kLongBase].name
                                                   : std::string("-") + static_cast<char>(optopt);
            reject("option " + name + " requires a value", name);
        }
        if (code == '?') {
            if (optopt >= kLongBase) {
                std::string name = "--" + longs[optopt - kLongBase].name;
                reject("option " + name + " does not take a value", name);
            }
            if (optopt != 0) {
                std::string name = std::string("-") + static_cast<char>(optopt);
                reject("unknown option " + name, name);
            }
            std::string written = option_as_written(argv[optind - 1]);
            auto candidates = long_matches(longs, written);
            if (candidates.size() > 1) {
                std::string list;
                for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
                reject("ambiguous option " + written + " (could be " + list + ")", written);
            }
            reject("unknown option " + written, written);
        }
        std::string name = code >= kLongBase ? "--" + longs[code - kLongBase].name
                                             : std::string("-") + static_cast<char>(code);
        Value value = (optarg && *optarg) ? Value(std::string(optarg)) : Value(true);
        cli[option_path("cli", name)] = std::move(value);
    }

    CfgState& state = borg_state();
    state.sources["cli"] = std::move(cli);
}

void qvCfgData::add_cli(int argc, const char* const* argv, const std::string& short_options,
                        const std::vector<std::string>& long_options) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    add_cli(args, short_options, long_options);
}

}  // namespace qvCfg2
