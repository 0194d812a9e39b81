/*
 * Fills templates, joins text and checks that catalogue names can stand unquoted in DDL.
 * ScriptWriter gathers elements in a 64 KiB buffer and writes it out as it fills. A failed write
 * is remembered with its errno until finish() reports it.
 */
#include "generator_text.h"

#include <cerrno>

#include "qvExceptions.h"
#include "qvFiles.h"

namespace qvGeneratorText {

std::string fill(std::string_view tmpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(tmpl.size() + 256);
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t open = tmpl.find('{', pos);
        // An opening brace without a closing one: the rest of the template is copied as it stands.
        if (open == std::string_view::npos) break;
        const std::size_t close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view name = tmpl.substr(open + 1, close - open - 1);
        const std::pair<std::string_view, std::string_view>* hit = nullptr;
        // When a name is given twice, its last value wins.
        for (const auto& kv : values)
            if (kv.first == name) hit = &kv;
        // Example: fill("a {x} {y}", {{"x","1"}}) gives "a 1 {y}", because y has no value and its
        // braces are copied. Restarting after the brace makes "{{x}" give "{" followed by x's
        // value.
        if (!hit) {
            // not one of ours: copy the brace and look again right after it
            out.append(tmpl.substr(pos, open + 1 - pos));
            pos = open + 1;
            continue;
        }
        out.append(tmpl.substr(pos, open - pos));
        out.append(hit->second);
        pos = close + 1;
    }
    out.append(tmpl.substr(pos));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view glue) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(glue);
        out.append(parts[i]);
    }
    return out;
}

namespace {

// Upper case is refused because the server would fold it to lower case. Digits and '$' may follow
// the first character but cannot start the name.
bool is_plain(std::string_view name) {
    // PostgreSQL folds unquoted identifiers to lower case and truncates them
    // at 63 bytes: only names that survive both unchanged are plain.
    if (name.empty() || name.size() > 63) return false;
    const char first = name.front();
    if (!(first == '_' || (first >= 'a' && first <= 'z'))) return false;
    for (char c : name)
        if (!(c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

}  // namespace

const std::string& plain_name(const std::string& name, std::string_view what) {
    if (!is_plain(name))
        throw qvExceptions::InvalidInputError("refusing to write " + std::string(what) + " [" +
                                              name +
                                              "] into generated DDL: not a plain lower-case name");
    return name;
}

const std::string& plain_type_name(const std::string& name) {
    std::string_view base = name;
    // Only one "[]" is stripped, so "int[][]" is refused. A bare "[]" is too short to be stripped
    // and fails on '['.
    if (base.size() > 2 && base.substr(base.size() - 2) == "[]") base.remove_suffix(2);
    if (!is_plain(base))
        throw qvExceptions::InvalidInputError("refusing to write type name [" + name +
                                              "] into generated DDL: not a plain lower-case name");
    return name;
}

std::string list_text(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += "'" + values[i] + "'";
    }
    return out + "]";
}

namespace {
constexpr std::size_t kScriptBlock = 64u << 10;
}  // namespace

void ScriptWriter::add(std::string_view element) {
    if (errno_) return;
    // Reserves the block once; a single element larger than the block still goes in whole and is
    // written at once.
    if (buffer_.capacity() < kScriptBlock) buffer_.reserve(kScriptBlock);
    buffer_.append(element);
    buffer_.append(";\n");
    if (buffer_.size() >= kScriptBlock) flush();
}

void ScriptWriter::flush() {
    // Keeps only the first failure's errno. Later flushes skip the write but still clear the
    // buffer, so it never grows after a failure.
    if (!errno_ && !qvFiles::write_all(fd_, buffer_)) errno_ = errno ? errno : EIO;
    buffer_.clear();
}

bool ScriptWriter::finish() {
    flush();
    // Leaves errno as the first failure's, or 0 on success, for the caller's message.
    errno = errno_;
    return errno_ == 0;
}

}  // namespace qvGeneratorText
