// Changing one option of an INI file: the file is rewritten beside itself and
// renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "qvCfg2_internal.h"
#include "qvFiles.h"

namespace qvCfg2 {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void file_error(const std::string& what, const std::string& file) {
    throw fs::filesystem_error(what, fs::path(file),
                               std::error_code(errno, std::generic_category()));
}

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Lines as read, each with its line end.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.emplace_back(text, start, end - start);
        start = end;
    }
    return lines;
}

// "name = $name$..." (blanks or tabs around "="): answers the name.
std::optional<std::string> list_opening_name(const std::string& line) {
    // longest name first, as a greedy pattern would match
    for (size_t eq = line.rfind('='); eq != std::string::npos && eq > 0;
         eq = line.rfind('=', eq - 1)) {
        size_t dollar = eq + 1;
        while (dollar < line.size() && is_blank_or_tab(line[dollar])) ++dollar;
        if (dollar >= line.size() || line[dollar] != '$') continue;
        for (size_t len = eq; len > 0; --len) {
            if (len < eq && !is_blank_or_tab(line[len])) break;
            std::string_view name(line.data(), len);
            if (name.find_first_of("\r\n") != std::string_view::npos) continue;
            if (line.compare(dollar + 1, len, name) == 0 && dollar + 1 + len < line.size() &&
                line[dollar + 1 + len] == '$')
                return std::string(name);
        }
    }
    return std::nullopt;
}

// "$" + at least one character + "$", within the line (before its line end).
bool is_list_closing(const std::string& line) {
    if (line.empty() || line[0] != '$') return false;
    for (size_t i = 1; i < line.size() && !is_line_end(line[i]); ++i)
        if (i >= 2 && line[i] == '$') return true;
    return false;
}

// "[" + at least one character + "]", within the line.
bool is_group_header(const std::string& line) {
    if (line.empty() || line[0] != '[') return false;
    for (size_t i = 1; i < line.size() && !is_line_end(line[i]); ++i)
        if (i >= 2 && line[i] == ']') return true;
    return false;
}

bool is_target_header(const std::string& line, const std::string& header) {
    size_t first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return false;
    size_t last = line.find_last_not_of(" \t\r\n\v\f");
    return line.compare(first, last - first + 1, header) == 0;
}

// The option name at the start, optional blanks or tabs, then "=".
bool is_option_line(const std::string& line, const std::string& option) {
    if (line.compare(0, option.size(), option) != 0) return false;
    size_t i = option.size();
    while (i < line.size() && is_blank_or_tab(line[i])) ++i;
    return i < line.size() && line[i] == '=';
}

// Collects the new file. Lines the writer adds go on a line of their own even
// when the old file's last line has no line end.
class Output {
  public:
    void copy(const std::string& line) { text_ += line; }
    void add(const std::string& line) {
        if (!text_.empty() && text_.back() != '\n') text_ += '\n';
        text_ += line;
        text_ += '\n';
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

std::string rewrite_scalar(const std::vector<std::string>& lines, const std::string& group,
                           const std::string& option, const std::string& value) {
    const std::string header = "[" + group + "]";
    const std::string option_line = option + " = " + value;
    bool group_seen = false, written = false, in_list = false;
    Output out;
    for (const std::string& line : lines) {
        if (written) {
            out.copy(line);
        } else if (list_opening_name(line)) {
            in_list = true;
            out.copy(line);
        } else if (is_list_closing(line)) {
            in_list = false;
            out.copy(line);
        } else if (is_target_header(line, header)) {
            group_seen = true;
            out.copy(line);
        } else if (is_group_header(line)) {
            if (group_seen) {
                out.add(option_line);
                out.add("");
                out.add("");
                written = true;
            }
            out.copy(line);
        } else if (!in_list && is_option_line(line, option)) {
            if (group_seen) {
                out.add(option_line);
                written = true;
            } else {
                out.copy(line);
            }
        } else {
            out.copy(line);
        }
    }
    if (!written) {
        if (!group_seen) out.add(header);
        out.add(option_line);
    }
    return out.text();
}

std::string rewrite_list(const std::vector<std::string>& lines, const std::string& group,
                         const std::string& option, const std::vector<std::string>& items) {
    const std::string header = "[" + group + "]";
    // one line per item; an empty list gets no line at all (an empty line
    // would read back as one empty item)
    auto add_items = [&](Output& out) {
        for (const std::string& item : items) out.add(item);
    };
    auto add_whole_list = [&](Output& out) {
        out.add(option + " = $" + option + "$");
        add_items(out);
        out.add("$" + option + "$");
    };

    bool group_seen = false, written = false, in_list = false;
    Output out;
    for (const std::string& line : lines) {
        if (written && in_list) {
            if (is_list_closing(line)) {
                in_list = false;
                out.copy(line);
            }  // the old items are dropped
        } else if (written) {
            out.copy(line);
        } else if (auto name = list_opening_name(line)) {
            in_list = true;
            out.copy(line);
            if (group_seen && *name == option) {
                add_items(out);
                written = true;
            }
        } else if (is_list_closing(line)) {
            in_list = false;
            out.copy(line);
        } else if (is_target_header(line, header)) {
            group_seen = true;
            out.copy(line);
        } else if (is_group_header(line)) {
            if (group_seen) {
                add_whole_list(out);
                written = true;
            }
            out.copy(line);
        } else {
            out.copy(line);
        }
    }
    if (!written) {
        if (!group_seen) out.add(header);
        add_whole_list(out);
    }
    return out.text();
}

bool is_ini_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
    throw std::invalid_argument("cannot write " + what + " into an INI file: " + why);
}

// What the reader would not give back as written is refused before the file
// is touched: a line break would start new lines (groups, options), a "#"
// after "=" starts a comment, surrounding blanks are trimmed away.
void check_line_text(const std::string& what, const std::string& text) {
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        refuse(what, "it holds a line break or a NUL byte");
    if (!text.empty() && (is_ini_blank(text.front()) || is_ini_blank(text.back())))
        refuse(what, "it begins or ends with white space");
}

void check_writable(const std::string& group, const std::string& option, const OptionValue& value) {
    check_line_text("the group name", group);
    if (group.empty() || group.front() == '[' || group.back() == ']')
        refuse("the group name [" + group + "]", "the reader would not see it as written");
    check_line_text("the option name", option);
    if (option.empty() || option.find_first_of("=:#") != std::string::npos ||
        option.front() == ';' || option.front() == '[' || option.front() == '$')
        refuse("the option name [" + option + "]", "the reader would not see it as written");
    const std::string list_mark = "$" + option + "$";
    auto check_item = [&](const std::string& item) {
        check_line_text("an item of the list", item);
        if (item == list_mark || is_list_closing(item) || is_group_header(item))
            refuse("an item of the list", "it would end the list or start a group");
    };
    if (auto* items = std::get_if<std::vector<std::string>>(&value)) {
        for (const std::string& item : *items) check_item(item);
    } else if (auto* values = std::get_if<ValueList>(&value)) {
        for (const OptionValue& v : *values) check_item(to_text(v));
    } else {
        const std::string text = to_text(value);
        check_line_text("the value", text);
        if (text.find('#') != std::string::npos)
            refuse("the value", "a \"#\" would be read back as the start of a comment");
        if (text == list_mark) refuse("the value", "it would be read back as a list");
    }
}

}  // namespace

void set_option_in_INI_file(const std::string& filename, const std::string& group,
                            const std::string& option, const OptionValue& value,
                            const std::string& encoding) {
    auto& log = detail::log();
    // the value is not logged: options written this way are often passwords
    log.debug("setting option \"%s\" in group [%s]", option, group);
    log.debug("file: %s (%s)", filename, encoding);
    check_writable(group, option, value);

    // a configuration reached through a symbolic link is changed where it lies
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(filename.c_str(), nullptr),
                                                     &std::free);
    if (!real) file_error("cannot read", filename);
    const std::string target = real.get();
    std::optional<std::string> bytes = qvFiles::read_regular_file(target);
    if (!bytes) file_error("cannot read", filename);
    std::vector<std::string> lines = split_lines(detail::decode(*bytes, encoding));

    std::string rewritten;
    if (auto* items = std::get_if<std::vector<std::string>>(&value)) {
        rewritten = rewrite_list(lines, group, option, *items);
    } else if (auto* values = std::get_if<ValueList>(&value)) {
        std::vector<std::string> shown;
        for (const OptionValue& v : *values) shown.push_back(to_text(v));
        rewritten = rewrite_list(lines, group, option, shown);
    } else {
        rewritten = rewrite_scalar(lines, group, option, to_text(value));
    }
    // the file holds passwords: the temporary copy is private until it takes
    // the old file's owner and mode
    if (auto failure = qvFiles::replace_file(target, detail::encode(rewritten, encoding))) {
        errno = failure->error;
        file_error("cannot " + failure->step, target);
    }
}

}  // namespace qvCfg2
