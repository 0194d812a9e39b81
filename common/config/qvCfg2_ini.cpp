// The INI dialect: groups, "name = value" options, multi-line $name$ lists.
#include <istream>
#include <iterator>

#include "qvCfg2_internal.h"

namespace qvCfg2 {

namespace {

// Line ends are not blanks here; without_line_ends removes them separately.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Line ends may sit anywhere (a "\r" alone, or a line still carrying "\r\n").
std::string without_line_ends(std::string_view raw) {
    // Every CR and LF is dropped wherever it sits, then blanks are trimmed at both ends: " a =
    // b\r\n" becomes "a = b".
    std::string line;
    line.reserve(raw.size());
    for (char c : raw)
        if (c != '\r' && c != '\n') line += c;
    return std::string(trimmed(line));
}

[[noreturn]] void fail_on_line(const char* why, const std::string& line, std::size_t number) {
    auto& log = detail::log();
    log.error(why);
    log.error(line);
    std::string reason = why;
    // "option name empty, aborting" leaves reason "option name empty", so the reason reads as the
    // cause alone.
    if (reason.ends_with(", aborting")) reason.resize(reason.size() - 10);
    throw ParseError("INI-stream parsing error", number, reason);
}

}  // namespace

// Outside a list a line is blank, a comment, a group header or an option; an option whose value is
// $name$ opens a list and every following trimmed line until $name$ is an item, blank or "#" lines
// included. Results build up in a local map and are returned only at the end.
Options parse_INI_stream(const std::vector<std::string>& lines, std::string_view description) {
    auto& log = detail::log();
    log.debug("parsing INI-style data stream [%s]", description);

    Options data;
    std::optional<std::string> group;
    // the open list: its option name and where its items go
    std::optional<std::string> list_name;
    std::vector<std::string>* list_items = nullptr;
    std::size_t list_opened = 0;

    std::size_t line_number = 0;
    for (const std::string& raw : lines) {
        ++line_number;
        // Checked on the raw line, before trimming could hide where the NUL sits.
        if (raw.find('\0') != std::string::npos) {
            // a name or value cut short at the NUL by the C interfaces it
            // travels through would be another name or value
            log.error("NUL byte in line %d, aborting", line_number);
            throw ParseError("INI-stream parsing error", line_number, "NUL byte");
        }
        std::string line = without_line_ends(raw);

        if (list_name) {
            // The closing line must be exactly "$" + name + "$" after trimming: for list "paths",
            // "$paths$" closes it, while "$paths $" or "$other$" becomes an item.
            if (line.size() == list_name->size() + 2 && line.front() == '$' && line.back() == '$' &&
                line.compare(1, list_name->size(), *list_name) == 0) {
                list_name.reset();
                list_items = nullptr;
            } else {
                // list_items points into a node of data; std::map nodes never move, and nothing is
                // inserted while a list is open, so the pointer stays valid.
                list_items->push_back(std::move(line));
            }
            continue;
        }

        // Only whole-line comments are skipped here; a ";" counts only at the start of a line,
        // while "#" also cuts values below.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;

        if (line.front() == '[') {
            if (line.back() != ']')
                fail_on_line("group line does not end in \"]\", aborting", line, line_number);
            // Brackets are stripped repeatedly, so "[[db]]" names group "db"; "[ ]" trims to empty
            // and fails.
            std::string_view name = line;
            while (!name.empty() && name.front() == '[') name.remove_prefix(1);
            while (!name.empty() && name.back() == ']') name.remove_suffix(1);
            name = trimmed(name);
            if (name.empty()) fail_on_line("group name is empty, aborting", line, line_number);
            group = std::string(name);
            continue;
        }

        // Options before the first group are dropped with a warning, not an error.
        if (!group) {
            log.warning("option found before first group, ignoring");
            log.error(line);
            continue;
        }

        size_t sep = line.find_first_of("=:");
        if (sep == std::string::npos)
            fail_on_line("missing name/value separator (= or :), aborting", line, line_number);
        std::string name(trimmed(std::string_view(line).substr(0, sep)));
        if (name.empty()) fail_on_line("option name empty, aborting", line, line_number);
        std::string_view value = std::string_view(line).substr(sep + 1);
        // Everything after the first "#" in a value is a comment, so a value cannot contain "#".
        if (size_t comment = value.find('#'); comment != std::string_view::npos)
            value = value.substr(0, comment);
        value = trimmed(value);

        std::string path = option_path(*group, name);
        // A duplicate is only warned about; the later line overwrites the earlier value.
        if (data.count(path)) log.warning("duplicate option [%s]", path);

        // "dirs = $dirs$" opens a list; assigning a fresh empty list means a repeated list starts
        // over instead of adding to the old items.
        if (value.size() == name.size() + 2 && value.front() == '$' && value.back() == '$' &&
            value.substr(1, name.size()) == name) {
            OptionValue& slot = data[path] = std::vector<std::string>{};
            list_items = &std::get<std::vector<std::string>>(slot);
            list_name = std::move(name);
            list_opened = line_number;
        } else {
            data[path] = std::string(value);
        }
    }

    // UnclosedListError carries the line where the list opened, not the last line.
    if (list_name) {
        log.critical("unclosed list $%s$ detected at end of config stream [%s]", *list_name,
                     description);
        throw UnclosedListError(list_opened, "list $" + *list_name + "$ is never closed");
    }
    return data;
}

Options detail::parse_INI_bytes(std::string_view bytes, const std::string& encoding,
                                std::string_view description) {
    // Decoding comes first, so a DecodingError is thrown before any line is parsed.
    std::string text = decode(bytes, encoding);
    // a line ends at "\n", "\r\n" or a lone "\r"
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\r\nb\rc\n" splits into "a", "b" and "c"; a final line end adds no empty line, empty text
    // gives no lines, and "a\n\nb" keeps the blank line between.
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text, start, end - start);
        start = end + 1;
        if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return parse_INI_stream(lines, description);
}

Options parse_INI_stream(std::istream& stream, const std::string& encoding,
                         std::string_view description) {
    // The whole stream is read into memory before decoding.
    std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    return detail::parse_INI_bytes(bytes, encoding, description);
}

}  // namespace qvCfg2
