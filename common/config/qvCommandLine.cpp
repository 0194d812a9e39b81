/*
 * Builds a program's command-line handling from its Program description. The program's options,
 * followed by help and version, become the short and long option specs for
 * qvCfg2::parse_command_line. Options given by letter are then renamed to their long names, and
 * the result is wrapped in Arguments, whose lookups compare against "--" plus a long name.
 * parse_or_exit turns parse errors into usage_error, then handles help before version. usage
 * aligns the synopsis under "usage: NAME" and pads option labels to a common width.
 */
#include "qvCommandLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "qvCfg2_internal.h"
#include "qvVersion.h"

namespace qvCommandLine {

namespace {

const Option kHelp{"help", 'h', "", "print this text and exit"};
const Option kVersion{"version", 'V', "", "print the version and exit"};

// Help and version are appended after the program's own options, so they come last in the usage
// and in the option specs.
std::vector<Option> all_options(const Program& program) {
    std::vector<Option> options = program.options;
    options.push_back(kHelp);
    options.push_back(kVersion);
    return options;
}

// "-f, --file=FILE" or "    --quiet"
std::string option_label(const Option& option) {
    // Letter 'f', name "file" and value "FILE" give "-f, --file=FILE"; without a letter, four
    // blanks take the place of "-f, " so the "--" column lines up.
    std::string label = option.letter ? std::string("-") + option.letter + ", " : "    ";
    label += "--" + option.name;
    if (!option.value.empty()) label += "=" + option.value;
    return label;
}

}  // namespace

// Matches only long names, which works for letters because parse has already renamed "-h" to
// "--help".
bool Arguments::has(const std::string& name) const {
    for (const auto& option : parsed_.options)
        if (option.name == "--" + name) return true;
    return false;
}

// The last occurrence wins, so when the last one carries no value the result is absent even though
// the option was given.
std::optional<std::string> Arguments::value(const std::string& name) const {
    std::optional<std::string> last;
    for (const auto& option : parsed_.options)
        if (option.name == "--" + name) last = option.value;
    return last;
}

std::vector<std::string> Arguments::values(const std::string& name) const {
    std::vector<std::string> all;
    // Occurrences without a value are skipped.
    for (const auto& option : parsed_.options)
        if (option.name == "--" + name && option.value) all.push_back(*option.value);
    return all;
}

std::string usage(const Program& program) {
    std::string text;
    // "usage: NAME ..." and "       NAME ..."; a line that begins with a blank
    // goes on the line before it
    const std::string lead = "usage: " + program.name + " ";
    // With name "qv_x" the lead "usage: qv_x " is 12 characters. A line that begins with a blank
    // gets 11 spaces plus its own blank, which lines it up after the name. Any other line gets 7
    // spaces and "qv_x ", which puts the name under the name.
    for (size_t i = 0; i < program.synopsis.size(); ++i) {
        const std::string& line = program.synopsis[i];
        if (i == 0)
            text += lead;
        else if (line.starts_with(" "))
            text += std::string(lead.size() - 1, ' ');
        else
            text += std::string(lead.size() - program.name.size() - 1, ' ') + program.name + " ";
        text += line + "\n";
    }
    text += "\n";
    const auto options = all_options(program);
    size_t width = 0;
    for (const auto& option : options) width = std::max(width, option_label(option).size());
    for (const auto& option : options) {
        const std::string label = option_label(option);
        // Each help text starts two columns past the longest label.
        text += "  " + label + std::string(width - label.size() + 2, ' ') + option.help + "\n";
    }
    if (!program.description.empty()) text += "\n" + program.description + "\n";
    return text;
}

// QV_VERSION is joined by literal concatenation, so it must expand to a string literal.
std::string version_line(const Program& program) { return program.name + " (Quenvar) " QV_VERSION; }

std::string short_options(const Program& program) {
    std::string letters;
    for (const auto& option : all_options(program))
        if (option.letter)
            letters += std::string(1, option.letter) + (option.value.empty() ? "" : ":");
    return letters;
}

std::vector<std::string> long_options(const Program& program) {
    std::vector<std::string> longs;
    for (const auto& option : all_options(program))
        longs.push_back(option.name + (option.value.empty() ? "" : "="));
    return longs;
}

Arguments parse(const Program& program, const std::vector<std::string>& args) {
    // Short options come back as "-f"; renaming them to "--file" lets Arguments look them up by
    // long name, while written keeps what was typed.
    auto parsed = qvCfg2::parse_command_line(args, short_options(program), long_options(program),
                                             program.dash_digit_words_are_operands);
    // a letter stands for its long name
    for (auto& option : parsed.options)
        for (const auto& known : all_options(program))
            if (known.letter && option.name == std::string("-") + known.letter)
                option.name = "--" + known.name;
    for (const auto& option : parsed.options)
        if (option.name == "--log-file" && option.written != option.name) {
            const std::string msg =
                "option " + option.written + " must be written out in full: --log-file";
            qvCfg2::detail::log().error("%s", msg);
            throw qvCfg2::CommandLineError(msg, option.written);
        }
    return Arguments(std::move(parsed));
}

Arguments parse_or_exit(const Program& program, int argc, const char* const* argv) {
    std::vector<std::string> args;
    // argv[0] is skipped, and a null entry becomes an empty argument.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    Arguments arguments;
    try {
        arguments = parse(program, args);
    } catch (const qvCfg2::CommandLineError& e) {
        // usage_error never returns, so arguments is read only after a successful parse.
        usage_error(program, e.errmsg);
    }
    // help wins over version, both over everything else
    if (arguments.has("help")) {
        std::fputs(usage(program).c_str(), stdout);
        // Status 1 when flushing standard output fails, so a lost write is not reported as
        // success.
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    if (arguments.has("version")) {
        std::printf("%s\n", version_line(program).c_str());
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    return arguments;
}

void usage_error(const Program& program, const std::string& reason) {
    // the reason may quote what was typed: no control character reaches the terminal
    std::fprintf(stderr, "%s: %s\n%s", program.name.c_str(), qvLog2::printable(reason).c_str(),
                 usage(program).c_str());
    // Status 2 marks a usage error, apart from 0 for help and version.
    std::exit(2);
}

}  // namespace qvCommandLine
