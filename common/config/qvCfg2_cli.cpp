// The command line: one parser for the store's command-line source and for
// every program's own options (qvCommandLine), so that all programs read
// their arguments alike.
#include "qvCfg2_internal.h"
#include "qvCommandLine.h"

namespace qvCfg2 {

namespace {

// A declared long option after its spec is split: "conf-file=" becomes name "conf-file" taking a
// value, and "quiet" stays "quiet" as a flag.
struct LongOption {
    std::string name;  // without dashes and without the trailing "="
    bool takes_value;
};

// Each rejection is logged under "qv.cfg" before it is thrown, so a caller that catches
// CommandLineError still leaves a trace; option is the word as the user wrote it.
[[noreturn]] void reject(const std::string& msg, const std::string& option) {
    detail::log().error("%s", msg);
    throw CommandLineError(msg, option);
}

// The long option a written name (without dashes) stands for: the exact name,
// else the only one it is a prefix of.
const LongOption& find_long(const std::vector<LongOption>& longs, const std::string& written) {
    // An exact name wins even when it is also a prefix of another: with "log" and "log-file"
    // declared, "--log" is "log", while "--lo" matches both and is ambiguous.
    std::vector<const LongOption*> matches;
    for (const auto& opt : longs) {
        if (opt.name == written) return opt;
        if (opt.name.compare(0, written.size(), written) == 0) matches.push_back(&opt);
    }
    if (matches.size() == 1) return *matches.front();
    if (matches.empty()) reject("unknown option --" + written, "--" + written);
    // The message lists every candidate, e.g. "ambiguous option --co (could be --conf-file,
    // --colour)".
    std::string list;
    for (const auto* m : matches) list += (list.empty() ? "--" : ", --") + m->name;
    reject("ambiguous option --" + written + " (could be " + list + ")", "--" + written);
}

// True for "-5" or "-3.2"; only consulted when the caller asks for such words to be operands,
// otherwise "-5" is read as a cluster holding the letter "5".
bool is_negative_number(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

}  // namespace

// Walks the words once, left to right: options keep their order and repeats, and operands keep the
// non-option words in order.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::string& short_options,
                                     const std::vector<std::string>& long_options,
                                     bool dash_digit_words_are_operands) {
    std::vector<LongOption> longs;
    for (const std::string& spec : long_options) {
        const bool takes_value = !spec.empty() && spec.back() == '=';
        longs.push_back({takes_value ? spec.substr(0, spec.size() - 1) : spec, takes_value});
    }
    // a letter followed by ":" takes a value
    auto short_takes_value = [&](char letter) -> std::optional<bool> {
        // ":" is a value marker in the spec and would otherwise be found there, so "-:" is refused
        // as an unknown letter.
        if (letter == ':') return std::nullopt;
        const size_t at = short_options.find(letter);
        if (at == std::string::npos) return std::nullopt;
        // With "ab:c", 'b' at index 1 is followed by ':' and takes a value; 'c' is the last
        // character and is a flag.
        return at + 1 < short_options.size() && short_options[at + 1] == ':';
    };

    ParsedCommandLine parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // "--" ends option parsing; every later word is an operand, even one starting with a dash.
        if (word == "--") {
            parsed.operands.insert(parsed.operands.end(), args.begin() + i + 1, args.end());
            break;
        }
        // A lone "-" and any word not starting with a dash are operands; parsing goes on after
        // them, so options may follow operands.
        if (word.size() < 2 || word[0] != '-' ||
            (dash_digit_words_are_operands && is_negative_number(word))) {
            parsed.operands.push_back(word);
            continue;
        }
        if (word[1] == '-') {
            const size_t eq = word.find('=');
            // The written name ends at the first "=": "--log-file=a=b" gives "log-file" with value
            // "a=b"; without "=" npos takes the rest of the word.
            const std::string written = word.substr(2, eq == std::string::npos ? eq : eq - 2);
            const LongOption& opt = find_long(longs, written);
            const std::string name = "--" + opt.name;
            std::optional<std::string> value;
            if (eq != std::string::npos) {
                // Any "=" counts, so "--quiet=" is refused for a flag even though its value is
                // empty.
                if (!opt.takes_value) reject("option " + name + " does not take a value", name);
                value = word.substr(eq + 1);
            } else if (opt.takes_value) {
                // The next word is taken as the value whatever it looks like: "--log-file --quiet"
                // names the file "--quiet".
                if (i + 1 >= args.size()) reject("option " + name + " requires a value", name);
                value = args[++i];
            }
            // Both the full name and the form as typed are kept, so "--conf" found as
            // "--conf-file" can still be reported as written.
            parsed.options.push_back({name, "--" + written, std::move(value)});
            continue;
        }
        // a cluster of letters; one that takes a value takes the rest of the word
        for (size_t k = 1; k < word.size(); ++k) {
            const std::string name = std::string("-") + word[k];
            const auto takes_value = short_takes_value(word[k]);
            if (!takes_value) reject("unknown option " + name, name);
            if (!*takes_value) {
                parsed.options.push_back({name, name, std::nullopt});
                continue;
            }
            std::optional<std::string> value;
            if (k + 1 < word.size()) {
                value = word.substr(k + 1);
            } else {
                if (i + 1 >= args.size()) reject("option " + name + " requires a value", name);
                value = args[++i];
            }
            parsed.options.push_back({name, name, std::move(value)});
            break;
        }
    }
    return parsed;
}

// Parsing runs before "cli" is touched, so a CommandLineError leaves the old source; on success
// the source is replaced as a whole, not merged.
void qvCfgData::add_cli(const std::vector<std::string>& args, const std::string& short_options,
                        const std::vector<std::string>& long_options) {
    auto& log = detail::log();
    log.info("adding command line arguments");
    log.debug("raw command line is:");
    log.debug("%s", to_text(OptionValue(args)));

    const ParsedCommandLine parsed = parse_command_line(args, short_options, long_options);
    Options cli;
    // A later repeat overwrites an earlier one in the map, and "--name=" with an empty value
    // stores true, like an option given without a value.
    for (const auto& option : parsed.options)
        cli[option_path("cli", option.name)] =
            option.value && !option.value->empty() ? OptionValue(*option.value) : OptionValue(true);
    borg_state().sources["cli"] = std::move(cli);
}

void qvCfgData::add_cli(int argc, const char* const* argv, const std::string& short_options,
                        const std::vector<std::string>& long_options) {
    std::vector<std::string> args;
    // A null entry becomes an empty word instead of being dereferenced.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    add_cli(args, short_options, long_options);
}

}  // namespace qvCfg2
