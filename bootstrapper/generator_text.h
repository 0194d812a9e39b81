// Text helpers shared by the two schema generators: template filling, the
// separator element and the check that a catalogue name may stand unquoted.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvGeneratorText {

// The comment line that closes each group of generated elements: two minus
// signs, a blank and 46 minus signs.
inline constexpr std::string_view separator = "-- ----------------------------------------------";

// Replaces every "{name}" of the template by its value in one pass over the
// template: values are never searched for placeholders themselves. A brace
// pair whose name is not given stays as written.
std::string fill(std::string_view tmpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

std::string join(const std::vector<std::string>& parts, std::string_view glue);

// Catalogue names go into the DDL unquoted. That is only sound for names that
// PostgreSQL reads back unquoted as the very same name, so anything else is
// refused with qvExceptions::InvalidInputError before it can reach a script.
// `what` says which kind of name it is, for the error text.
const std::string& plain_name(const std::string& name, std::string_view what);
// A type name as the catalogue gives it: a plain name, optionally followed by "[]".
const std::string& plain_type_name(const std::string& name);

// A sequence of values in the form the log shows lists: ['a', 'b'].
std::string list_text(const std::vector<std::string>& values);

// What a streaming generation hands each element to, as soon as it is made.
using ElementSink = std::function<void(std::string_view element)>;

// Writes elements as the bootstrapper's DDL files hold them, each followed
// by ";" and a line feed, to a file descriptor it does not own, through a
// buffer of 64 KiB: neither the elements nor the script are held whole.
class ScriptWriter {
  public:
    explicit ScriptWriter(int fd) : fd_(fd) {}
    ScriptWriter(ScriptWriter&&) = default;
    ScriptWriter& operator=(ScriptWriter&&) = default;

    // After a failed write the elements are dropped and finish() says so.
    void add(std::string_view element);
    // Writes what the buffer holds; false when any write failed (errno of
    // the first failure).
    bool finish();

  private:
    void flush();
    int fd_;
    std::string buffer_;
    int errno_ = 0;
};

}  // namespace qvGeneratorText
