// Values of the configuration store: accessors and display form.
#include <cctype>
#include <ostream>

#include "qvCfg2.h"
#include "qvText.h"

namespace qvCfg2 {

// Joins the two names with "::" between them, so ("db", "port") gives "db::port"; the reserve
// covers both names and the two separator characters.
std::string option_path(std::string_view group, std::string_view option) {
    std::string path;
    path.reserve(group.size() + option.size() + 2);
    path.append(group).append("::").append(option);
    return path;
}

// Answers only a value that holds text, without conversion: an absent value, a flag or a list
// gives nullopt.
std::optional<std::string> as_text(const std::optional<OptionValue>& value) {
    if (value)
        if (auto* text = std::get_if<std::string>(&*value)) return *text;
    return std::nullopt;
}

// Only the list-of-strings alternative answers; a ValueList gives nullopt, not a converted copy.
std::optional<std::vector<std::string>> as_list(const std::optional<OptionValue>& value) {
    if (value)
        if (auto* list = std::get_if<std::vector<std::string>>(&*value)) return *list;
    return std::nullopt;
}

// True only for a present flag that is true; the text "yes" counts as false here, unlike in
// as_boolean.
bool is_flag(const std::optional<OptionValue>& value) {
    if (!value) return false;
    auto* flag = std::get_if<bool>(&*value);
    return flag && *flag;
}

std::optional<bool> as_boolean(const std::optional<OptionValue>& value) {
    if (!value) return std::nullopt;
    if (auto* flag = std::get_if<bool>(&*value)) return *flag;
    auto* text = std::get_if<std::string>(&*value);
    if (!text) return std::nullopt;
    // Text is trimmed of blanks and tabs and lower-cased before matching, so " Yes\t" becomes
    // "yes" and gives true; all-blank text or any other word, such as "2", gives nullopt.
    const size_t first = text->find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const std::string word =
        qvText::ascii_lower(text->substr(first, text->find_last_not_of(" \t") - first + 1));
    if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
    if (word == "0" || word == "no" || word == "false" || word == "off") return false;
    return std::nullopt;
}

namespace {
std::string quoted(const std::string& text) { return "'" + text + "'"; }
}  // namespace

// Top-level text shows unquoted, but list items are single-quoted, so {"a", "b"} shows as "['a',
// 'b']"; ValueList items go back through to_text, which nests brackets for inner lists.
std::string to_text(const std::optional<OptionValue>& value) {
    if (!value) return "None";
    struct Show {
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(bool flag) const { return flag ? "True" : "False"; }
        std::string operator()(const std::vector<std::string>& items) const {
            std::string out = "[";
            for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
            return out + "]";
        }
        std::string operator()(const ValueList& items) const {
            std::string out = "[";
            for (size_t i = 0; i < items.size(); ++i) {
                const OptionValue& v = items[i];
                std::string shown = to_text(v);
                // to_text never quotes text itself, so items that are text get their quotes here
                // while flags and inner lists stay bare.
                if (std::holds_alternative<std::string>(v)) shown = quoted(shown);
                out += (i ? ", " : "") + shown;
            }
            return out + "]";
        }
    };
    // Dispatch goes through the value's variant base, with one Show overload for each alternative.
    return std::visit(Show{}, static_cast<const OptionValue::variant&>(*value));
}

std::ostream& operator<<(std::ostream& out, const OptionValue& value) {
    return out << to_text(value);
}

}  // namespace qvCfg2
