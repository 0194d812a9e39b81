// The command-line convention of all Quenvar programs: -h/--help and
// -V/--version (status 0), usage errors on standard error (status 2), a long
// option's value after "=" or as the next argument, long options abbreviable
// to a unique prefix, "--" ending the options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qvCfg2.h"

namespace qvCfg2 {

// One option as found on a command line.
struct CommandLineOption {
    std::string name;                  // full name with dashes: "--conf-file", "-q"
    std::string written;               // as typed, without a value: "--conf"
    std::optional<std::string> value;  // absent for an option without a value
};

struct ParsedCommandLine {
    std::vector<CommandLineOption> options;  // in the order given, repeats included
    std::vector<std::string> operands;       // the other arguments, in order
};

// The one reader of command lines, behind qvCfgData::add_cli too. short_options:
// letters, a ":" after a letter means it takes a value (after the letter in the
// same word, else the next word). long_options: names, a trailing "=" means it
// takes a value (after "=", else the next word); a long option may be
// abbreviated to a unique prefix, and an exact name wins over longer ones.
// Options and operands may be mixed; "--" ends the options; "-" alone is an
// operand. With dash_digit_words_are_operands a word such as "-3d" is an
// operand, not options. Throws CommandLineError naming the option: unknown,
// ambiguous, missing value, value for an option that takes none.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::string& short_options,
                                     const std::vector<std::string>& long_options,
                                     bool dash_digit_words_are_operands = false);

}  // namespace qvCfg2

namespace qvCommandLine {

struct Option {
    std::string name;   // the long name without dashes: "conf-file"
    char letter = 0;    // the short form, 0 for none
    std::string value;  // what the value is called in the usage ("FILE"); empty: no value
    std::string help;   // one line of the usage
};

struct Program {
    std::string name;  // "qv_run_sql"
    // usage lines after the name: "[--dsn=CONNINFO] SCRIPT..."; one that
    // begins with a blank continues the line before
    std::vector<std::string> synopsis;
    std::string description;                     // paragraphs after the options, may be empty
    std::vector<Option> options;                 // -h/--help and -V/--version come on their own
    bool dash_digit_words_are_operands = false;  // "-3d" is text, not options
};

class Arguments {
  public:
    Arguments() = default;
    explicit Arguments(qvCfg2::ParsedCommandLine parsed) : parsed_(std::move(parsed)) {}

    // Whether the option (long name without dashes) was given.
    bool has(const std::string& name) const;
    // Its last value; absent when not given.
    std::optional<std::string> value(const std::string& name) const;
    // Every value it was given, in order.
    std::vector<std::string> values(const std::string& name) const;
    const std::vector<std::string>& operands() const { return parsed_.operands; }
    const qvCfg2::ParsedCommandLine& parsed() const { return parsed_; }

  private:
    qvCfg2::ParsedCommandLine parsed_;
};

// The --help text: the usage lines, the options one a line, the description.
std::string usage(const Program& program);
// The --version line: "NAME (Quenvar) VERSION".
std::string version_line(const Program& program);

// Reads the arguments (after the program name); an option given by its letter
// counts as given by its long name. Throws qvCfg2::CommandLineError
// for a command line that does not fit, also for --log-file written shorter
// than in full (the log is opened before the command line is read, from the
// name written out). Help and version are ordinary flags here.
Arguments parse(const Program& program, const std::vector<std::string>& args);

// The short and long options of the program (help and version included) in
// the form qvCfgData::add_cli takes them.
std::string short_options(const Program& program);
std::vector<std::string> long_options(const Program& program);

// What a program's main() calls first: parses argv; prints the usage for
// -h/--help, or the version line for -V/--version, on standard output and
// exits with status 0; a command line that does not fit is a usage error.
Arguments parse_or_exit(const Program& program, int argc, const char* const* argv);

// "NAME: REASON" and the usage on standard error, and status 2.
[[noreturn]] void usage_error(const Program& program, const std::string& reason);

}  // namespace qvCommandLine
