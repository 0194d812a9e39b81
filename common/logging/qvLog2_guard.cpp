// What must never reach a log line, the console or a report: passwords in
// their many spellings, and the control characters that would drive a terminal.
#include <algorithm>
#include <cctype>
#include <optional>

#include "qvLog2.h"
#include "qvText.h"

namespace qvLog2 {

namespace {

constexpr std::string_view kMask = "********";

// the word at `at` in any letter case
bool ascii_iequal(std::string_view text, size_t at, std::string_view word) {
    return at <= text.size() && qvText::ascii_iequals(text.substr(at, word.size()), word);
}

// The first letter of a word in either case (every log line is searched: most
// positions end here).
bool may_start(char c, std::string_view word) { return (c | 0x20) == (word[0] | 0x20); }

bool contains_word(std::string_view text, std::string_view word) {
    for (size_t at = 0; at + word.size() <= text.size(); ++at)
        if (may_start(text[at], word) && ascii_iequal(text, at, word)) return true;
    return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Letters, digits, "_" and every byte of a non-ASCII character.
bool is_identifier_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || u >= 0x80;
}

// End of a quoted text that starts at `open` (a single quote): a quote
// doubled stays inside, and with backslash escapes a backslash takes the next
// character along. Answers the position of the closing quote (or the end).
size_t quoted_end(std::string_view text, size_t open, bool backslash_escapes) {
    size_t i = open + 1;
    while (i < text.size()) {
        if (backslash_escapes && text[i] == '\\') {
            i += 2;
        } else if (text[i] == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                i += 2;
            } else {
                return i;
            }
        } else {
            ++i;
        }
    }
    return text.size();
}

// A literal's body [begin, end), and where the text after it goes on.
struct Literal {
    size_t begin = 0, end = 0, next = 0;
    bool closed = false;
};

// The literal that starts at i, in any of the server's spellings: '...',
// E'...' (backslash escapes), U&'...', N'...', B'...', X'...', $$...$$ and
// $tag$...$tag$. quote_escapes: a plain '...' takes backslash escapes too
// (connection strings).
std::optional<Literal> literal_at(std::string_view text, size_t i, bool quote_escapes = false) {
    if (i >= text.size()) return std::nullopt;
    const bool word_start = i == 0 || !is_identifier_char(text[i - 1]);
    size_t quote = std::string_view::npos;
    bool escapes = quote_escapes;
    const char c = text[i];
    if (c == '\'') {
        quote = i;
    } else if (word_start && std::string_view("EeNnBbXx").find(c) != std::string_view::npos &&
               i + 1 < text.size() && text[i + 1] == '\'') {
        quote = i + 1;
        escapes = c == 'E' || c == 'e';
    } else if (word_start && (c == 'U' || c == 'u') && i + 2 < text.size() && text[i + 1] == '&' &&
               text[i + 2] == '\'') {
        quote = i + 2;
        escapes = false;
    }
    if (quote != std::string_view::npos) {
        const size_t close = quoted_end(text, quote, escapes);
        const bool closed = close < text.size();
        return Literal{quote + 1, close, closed ? close + 1 : text.size(), closed};
    }
    if (c != '$' || !word_start) return std::nullopt;
    size_t j = i + 1;
    if (j < text.size() && text[j] != '$') {
        const auto first = static_cast<unsigned char>(text[j]);
        if (!(std::isalpha(first) || text[j] == '_' || first >= 0x80)) return std::nullopt;
        while (j < text.size() && is_identifier_char(text[j])) ++j;
    }
    if (j >= text.size() || text[j] != '$') return std::nullopt;
    const std::string_view tag = text.substr(i, j + 1 - i);
    const size_t close = text.find(tag, j + 1);
    if (close == std::string_view::npos) return Literal{j + 1, text.size(), text.size(), false};
    return Literal{j + 1, close, close + tag.size(), true};
}

// "password=value", "password = 'va lue'" (connection strings, settings) and
// "password <literal>" in any spelling of a literal (statements).
void mask_password_words(std::string& text) {
    for (size_t at = 0; at + 8 <= text.size(); ++at) {
        if (!may_start(text[at], "password") || !ascii_iequal(text, at, "password")) continue;
        size_t i = at + 8;
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size()) return;
        size_t begin, end;
        if (text[i] == '=') {
            ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (auto literal = literal_at(text, i, /*quote_escapes=*/true)) {
                begin = literal->begin;
                end = literal->end;
            } else {
                begin = i;
                end = i;
                while (end < text.size() && !is_space(text[end])) ++end;
            }
        } else if (auto literal = literal_at(text, i)) {
            begin = literal->begin;
            end = literal->end;
        } else {
            continue;
        }
        if (end == begin) continue;
        text.replace(begin, end - begin, kMask);
        at = begin + kMask.size() - 1;
    }
}

// "scheme://user:password@host": the password of a URL's user part.
void mask_url_passwords(std::string& text) {
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        const size_t start = at + 3;
        const size_t stop = text.find_first_of("/@ \t\n\r?#", start);
        if (stop == std::string::npos || text[stop] != '@') continue;
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon > stop || colon + 1 == stop) continue;
        text.replace(colon + 1, stop - colon - 1, kMask);
    }
}

// Walks a statement: calls on_literal for each literal outside comments and
// quoted identifiers; answers whether the statement ends inside a literal.
template <class OnLiteral>
bool walk_literals(std::string_view text, OnLiteral on_literal) {
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            const size_t eol = text.find('\n', i);
            i = eol == std::string_view::npos ? text.size() : eol + 1;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            int depth = 0;
            while (i < text.size()) {
                if (text.compare(i, 2, "/*") == 0) {
                    ++depth;
                    i += 2;
                } else if (text.compare(i, 2, "*/") == 0) {
                    i += 2;
                    if (--depth == 0) break;
                } else {
                    ++i;
                }
            }
        } else if (c == '"') {
            const size_t close = text.find('"', i + 1);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (auto literal = literal_at(text, i)) {
            on_literal(*literal);
            if (!literal->closed) return true;
            i = literal->next;
        } else {
            ++i;
        }
    }
    return false;
}

bool is_boundary(std::string_view text, size_t at) {
    return at >= text.size() || !is_identifier_char(text[at]);
}

// Every showing of value in text masked; a value of one or two characters
// only where it stands alone, so ordinary words keep their letters.
void mask_showings(std::string& text, const std::string& value) {
    if (value.empty()) return;
    const bool whole_only = value.size() < 3;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
        if (whole_only && !((at == 0 || !is_identifier_char(text[at - 1])) &&
                            is_boundary(text, at + value.size()))) {
            at += 1;
            continue;
        }
        text.replace(at, value.size(), kMask);
        at += kMask.size();
    }
}

// "LINE 3: ..." and "QUERY:  ..." show the statement's text; the caret line
// under a LINE line points into it.
std::string mask_context_lines(std::string_view message) {
    std::string out;
    bool drop_caret = false;
    size_t start = 0;
    while (start < message.size()) {
        size_t eol = message.find('\n', start);
        const size_t stop = eol == std::string_view::npos ? message.size() : eol + 1;
        std::string_view line = message.substr(start, stop - start);
        start = stop;
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        const std::string_view ending = line.substr(bare.size());
        if (drop_caret) {
            drop_caret = false;
            if (!bare.empty() && bare.find_first_not_of(" \t^") == std::string_view::npos) continue;
        }
        size_t head = 0;
        if (bare.starts_with("LINE ")) {
            size_t d = 5;
            while (d < bare.size() && std::isdigit(static_cast<unsigned char>(bare[d]))) ++d;
            if (d > 5 && bare.compare(d, 1, ":") == 0) head = d + 1;
            drop_caret = head > 0;
        } else if (bare.starts_with("QUERY:")) {
            head = 6;
        }
        if (head == 0) {
            out.append(line);
            continue;
        }
        out.append(bare.substr(0, head));
        out += ' ';
        out.append(kMask);
        out.append(ending);
    }
    return out;
}

}  // namespace

std::string mask_password_values(std::string text) {
    mask_password_words(text);
    mask_url_passwords(text);
    return text;
}

bool may_set_password(std::string_view statement) {
    return contains_word(statement, "password") || contains_word(statement, "passphrase");
}

std::string mask_literals(std::string_view statement) {
    std::string out;
    size_t copied = 0;
    walk_literals(statement, [&](const Literal& literal) {
        out.append(statement.substr(copied, literal.begin - copied));
        if (literal.end > literal.begin) out.append(kMask);
        copied = literal.end;
    });
    out.append(statement.substr(copied));
    return out;
}

bool ends_inside_literal(std::string_view statement) {
    return walk_literals(statement, [](const Literal&) {});
}

std::string mask_message_about(std::string_view message, std::string_view statement,
                               bool every_word) {
    std::vector<std::string> values;
    if (every_word) {
        size_t at = 0;
        while (at < statement.size()) {
            while (at < statement.size() && is_space(statement[at])) ++at;
            size_t end = at;
            while (end < statement.size() && !is_space(statement[end])) ++end;
            if (end > at) values.emplace_back(statement.substr(at, end - at));
            // and the tokens the server may quote on their own
            for (size_t t = at; t < end;) {
                size_t stop = t;
                while (stop < end && is_identifier_char(statement[stop])) ++stop;
                if (stop > t && stop - t < end - at)
                    values.emplace_back(statement.substr(t, stop - t));
                t = stop == t ? t + 1 : stop;
            }
            at = end;
        }
    }
    walk_literals(statement, [&](const Literal& literal) {
        std::string body(statement.substr(literal.begin, literal.end - literal.begin));
        std::string undoubled;  // as the server shows a value: '' is one quote
        for (size_t i = 0; i < body.size(); ++i) {
            undoubled += body[i];
            if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
        }
        values.push_back(std::move(body));
        if (undoubled != values.back()) values.push_back(std::move(undoubled));
    });
    // longer values first, so no part of one is left beside a shorter one's mask
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string out = mask_context_lines(message);
    for (const std::string& value : values) mask_showings(out, value);
    return mask_password_values(std::move(out));
}

bool names_a_secret(std::string_view setting) {
    return contains_word(setting, "password") || contains_word(setting, "passphrase") ||
           contains_word(setting, "command");
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n')
                out += '\n';
            else if (c == '\t')
                out += ' ';
            else if (c < 0x20 || c == 0x7F)
                out += '?';
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // a whole UTF-8 character, or one byte that is none: that one is a C1
        // control on an 8-bit terminal from 0x80 to 0x9F, and a letter of its
        // character set (a message in Latin-1, say) above
        const auto single = [&] {
            out += c <= 0x9F ? '?' : static_cast<char>(c);
            ++i;
        };
        size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) {
            single();
            continue;
        }
        char32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        bool valid = true;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (!valid || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            single();
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9F)  // C1 controls (CSI, OSC, ...)
            out += '?';
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace qvLog2
