// What statements take as parameters and what rows hold.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qvDateTime.h"
#include "qvPG2_errors.h"

namespace qvPG2 {

// ---------------------------------------------------------------------------
// Values: what statements take as parameters and what rows hold.

// An exact decimal number (numeric), kept as its canonical text.
class Numeric {
  public:
    Numeric() : text_("0") {}
    // throws std::invalid_argument for text that is no decimal number
    explicit Numeric(std::string_view text);
    const std::string& str() const { return text_; }
    bool is_nan() const { return text_ == "NaN"; }
    double to_double() const;
    // numeric comparison (1.50 == 1.5); NaN equals itself and sorts last
    std::strong_ordering operator<=>(const Numeric& other) const;
    bool operator==(const Numeric& other) const { return (*this <=> other) == 0; }

  private:
    std::string text_;
};

// Binary data (bytea).
struct Bytea {
    std::string data;
    bool operator==(const Bytea&) const = default;
};

// A calendar timestamp; with utc_offset_seconds (east positive) it is a
// timestamp with time zone, without it a plain timestamp.
struct Timestamp {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    std::optional<int> utc_offset_seconds;
    // "2009-01-19T23:00:00+01:00" (fraction only when microseconds are set)
    std::string isoformat() const;
    // the instant in microseconds since the epoch (requires an offset)
    std::int64_t epoch_microseconds() const;
    bool operator==(const Timestamp&) const = default;
};

// The local-time-zone type of the date module, under the layer's name.
using FixedOffsetTimezone = qvDateTime::cFixedOffsetTimezone;
// Conversions to and from the date module's zoned timestamps; to_zoned needs
// an offset (std::invalid_argument otherwise) and gives a fixed-offset zone.
Timestamp to_timestamp(const qvDateTime::cZonedTimestamp& ts);
qvDateTime::cZonedTimestamp to_zoned(const Timestamp& ts);

// Renders a timestamp parameter as "cast('<iso>' as timestamp with time zone)";
// refuses one without UTC offset with std::invalid_argument.
struct cTimestampAdapter {
    static std::string getquoted(const Timestamp& ts);
};

class Value;
using Array = std::vector<Value>;

class Value {
  public:
    enum class Kind { Null, Bool, Int, Double, Numeric, Text, Bytea, Timestamp, Array };

    Value() = default;  // NULL
    Value(std::nullopt_t) {}
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>,
                                        int> = 0>
    Value(T i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(qvPG2::Numeric d) : v_(std::move(d)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(qvPG2::Bytea b) : v_(std::move(b)) {}
    Value(qvPG2::Timestamp t) : v_(std::move(t)) {}
    Value(qvPG2::Array a) : v_(std::move(a)) {}
    Value(const std::vector<std::string>& list);
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    explicit operator bool() const = delete;  // ambiguous: use is_null() or as_bool()

    // Typed access; a value of another kind throws TypeError.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_double() const;  // also for Int and Numeric
    const qvPG2::Numeric& as_numeric() const;
    const std::string& as_text() const;
    const qvPG2::Bytea& as_bytea() const;
    const qvPG2::Timestamp& as_timestamp() const;
    const qvPG2::Array& as_array() const;
    std::vector<std::string> as_text_list() const;   // array of text (NULLs as "")
    std::optional<std::string> as_opt_text() const;  // NULL as absent

    // A readable form for logs and " - "-joined dumps: NULL as "None", text as
    // is, booleans True/False, arrays as [a, b].
    std::string to_string() const;

    bool operator==(const Value& other) const { return v_ == other.v_; }

  private:
    std::variant<std::monostate, bool, std::int64_t, double, qvPG2::Numeric, std::string,
                 qvPG2::Bytea, qvPG2::Timestamp, qvPG2::Array>
        v_;
};

// Statement parameters: absent, a map ("%(name)s") or a sequence ("%s").
using NamedArgs = std::map<std::string, Value, std::less<>>;
using PosArgs = std::vector<Value>;

class Args {
  public:
    Args() = default;
    Args(std::nullopt_t) {}
    Args(NamedArgs named) : v_(std::move(named)) {}
    Args(PosArgs pos) : v_(std::move(pos)) {}
    // {{"tz", "CET"}, {"n", 2}} is named, {"CET", 2} is positional
    Args(std::initializer_list<NamedArgs::value_type> named) : v_(NamedArgs(named)) {}
    Args(std::initializer_list<Value> pos) : v_(PosArgs(pos)) {}

    bool absent() const { return v_.index() == 0; }
    const NamedArgs* named() const { return std::get_if<NamedArgs>(&v_); }
    NamedArgs* named() { return std::get_if<NamedArgs>(&v_); }
    const PosArgs* positional() const { return std::get_if<PosArgs>(&v_); }

  private:
    std::variant<std::monostate, NamedArgs, PosArgs> v_;
};

// ---------------------------------------------------------------------------
// Rows.

struct ColumnDescription {
    std::string name;
    unsigned type_code = 0;  // the type's OID
    int internal_size = 0;   // -1 for variable size
    int type_modifier = -1;
};
using Description = std::vector<ColumnDescription>;

// One fetched row: values by position (from 0) and by column name.
class Row {
  public:
    Row() = default;
    Row(std::shared_ptr<const Description> columns, std::vector<Value> values);

    std::size_t size() const { return values_.size(); }
    const Value& operator[](std::size_t pos) const;  // std::out_of_range past the end
    const Value& operator[](int pos) const { return (*this)[static_cast<std::size_t>(pos)]; }
    // the first column of that name; qvExceptions::KeyError when there is none
    const Value& operator[](std::string_view name) const;
    const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
    bool has_column(std::string_view name) const;
    std::vector<Value>::const_iterator begin() const { return values_.begin(); }
    std::vector<Value>::const_iterator end() const { return values_.end(); }
    const std::vector<Value>& values() const { return values_; }
    const Description& columns() const;

  private:
    std::shared_ptr<const Description> columns_;
    std::vector<Value> values_;
};
using Rows = std::vector<Row>;

}  // namespace qvPG2
