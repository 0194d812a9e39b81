// The line rules and the statement splitter of the script dialect.
#include <string>
#include <string_view>

#include "qvPsql.h"
#include "qvPsql_internal.h"

namespace qvPsql {

namespace internal {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool only_white_space(std::string_view s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}

}  // namespace internal

using internal::is_space;
using internal::only_white_space;

namespace {

// the line without its line end (LF, CR LF or CR)
std::string_view rest_of(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// A run of characters without white space starting at pos (empty when none).
std::string_view word_at(std::string_view line, std::size_t pos) {
    std::size_t end = pos;
    while (end < line.size() && !is_space(line[end])) ++end;
    return line.substr(pos, end - pos);
}

// prefix followed by exactly one blank
bool starts_with_command(std::string_view line, std::string_view prefix) {
    return line.size() > prefix.size() && line.starts_with(prefix) && line[prefix.size()] == ' ';
}

// "\copy", blank, anything, KEYWORD "'", FILE, "'", then a blank and anything,
// or the line's end. The first "anything" is greedy, so the last place where
// the rest fits wins. Answers the position of KEYWORD and sets file.
std::size_t match_copy(std::string_view line, std::string_view keyword, std::string_view& file) {
    constexpr std::size_t first_possible = 6;  // after "\copy" and its blank
    if (!starts_with_command(line, "\\copy")) return std::string_view::npos;
    std::size_t p = line.rfind(keyword);
    while (p != std::string_view::npos && p >= first_possible) {
        // FILE runs to the next white space and must end in the closing quote,
        // which a blank or the line's end follows
        std::string_view run = word_at(line, p + keyword.size());
        std::size_t after = p + keyword.size() + run.size();
        const std::string_view rest = line.substr(after);
        const bool then_blank_or_end = only_white_space(rest) || rest.front() == ' ';
        if (run.size() >= 2 && run.back() == '\'' && then_blank_or_end) {
            file = run.substr(0, run.size() - 1);
            return p;
        }
        if (p == 0) break;
        p = line.rfind(keyword, p - 1);
    }
    return std::string_view::npos;
}

}  // namespace

std::size_t line_end(std::string_view text, std::size_t begin) {
    const std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) return text.size();
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') return end + 2;
    return end + 1;
}

LineRule classify_line(std::string_view line, bool in_string) {
    LineRule rule;
    if (only_white_space(line)) {
        rule.kind = LineRule::Blank;
        return rule;
    }
    if (line.front() != '\\') return rule;  // SQL

    if (starts_with_command(line, "\\echo") || starts_with_command(line, "\\qecho")) {
        rule.kind = LineRule::Echo;
        rule.text = rest_of(line).substr(line[1] == 'e' ? 6 : 7);
        return rule;
    }
    if (line.starts_with("\\q")) {
        rule.kind = LineRule::Quit;
        return rule;
    }
    if (starts_with_command(line, "\\set")) {
        std::string_view name = word_at(line, 5);
        std::size_t after = 5 + name.size();
        if (!name.empty() && after < line.size() && line[after] == ' ') {
            std::string_view value = word_at(line, after + 1);
            if (!value.empty()) {
                rule.kind = LineRule::Set;
                rule.name = name;
                rule.text = value;
                return rule;
            }
        }
    }
    if (starts_with_command(line, "\\unset")) {
        std::string_view name = word_at(line, 7);
        if (!name.empty()) {
            rule.kind = LineRule::Unset;
            rule.name = name;
            return rule;
        }
    }
    if (line.starts_with("\\connect")) {
        rule.kind = LineRule::Connect;
        return rule;
    }
    if (line.starts_with("\\lo_import")) {
        rule.kind = LineRule::LoImport;
        return rule;
    }
    std::string_view file;
    if (match_copy(line, " to '", file) != std::string_view::npos) {
        rule.kind = LineRule::CopyTo;
        rule.name = file;
        return rule;
    }
    if (std::size_t p = match_copy(line, " from '", file); p != std::string_view::npos) {
        rule.kind = LineRule::CopyFrom;
        rule.name = file;
        // the command as the server takes it: the line without its backslash,
        // trimmed, reading from the client instead of the quoted file
        std::string_view tail = line.substr(p + 7 + file.size() + 1);
        while (!tail.empty() && is_space(tail.back())) tail.remove_suffix(1);
        rule.text.reserve(line.size());
        rule.text.append(line.substr(1, p - 1)).append(" from stdin").append(tail);
        return rule;
    }
    if (starts_with_command(line, "\\i")) {
        std::string_view name = word_at(line, 3);
        if (!name.empty()) {
            rule.kind = LineRule::Include;
            rule.name = name;
            return rule;
        }
    }
    if (line.starts_with("\\encoding")) {
        rule.kind = LineRule::Encoding;
        return rule;
    }
    if (!in_string) {
        rule.kind = LineRule::OtherCommand;
        rule.text = rest_of(line).substr(1);
        return rule;
    }
    return rule;  // a backslash line inside a literal belongs to the literal
}

std::size_t Splitter::walk(std::string_view line, std::size_t pos) {
    std::size_t start = pos;  // first character not yet appended to the statement
    const std::size_t size = line.size();
    for (std::size_t i = pos; i < size; ++i) {
        switch (line[i]) {
            case '\'':
                in_string_ = !in_string_;
                break;
            case '-':
                if (!in_string_ && i + 1 < size && line[i + 1] == '-') {
                    text_.append(line.substr(start, i - start));
                    return std::string_view::npos;
                }
                break;
            case '(':
                if (!in_string_) ++depth_;
                break;
            case ')':
                if (!in_string_) --depth_;
                break;
            case ';':
                if (!in_string_ && depth_ == 0) {
                    text_.append(line.substr(start, i - start));
                    return i + 1;
                }
                break;
            default:
                break;
        }
    }
    text_.append(line.substr(start));
    return std::string_view::npos;
}

std::size_t count_statements(std::string_view text) {
    Splitter splitter;
    std::size_t count = 0;
    for (std::size_t begin = 0, end; begin < text.size(); begin = end) {
        end = line_end(text, begin);
        const std::string_view line = text.substr(begin, end - begin);
        const LineRule rule = classify_line(line, splitter.in_string());
        switch (rule.kind) {
            case LineRule::Quit:
            case LineRule::LoImport:
            case LineRule::CopyTo:
                return count;  // the run ends there
            case LineRule::CopyFrom:
                ++count;
                continue;
            case LineRule::Sql:
                break;
            default:
                continue;
        }
        for (std::size_t pos = 0; (pos = splitter.walk(line, pos)) != std::string_view::npos;) {
            if (!only_white_space(splitter.statement())) ++count;
            splitter.clear_statement();
        }
    }
    return count;
}

}  // namespace qvPsql
