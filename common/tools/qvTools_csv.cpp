// Text encodings and the lazy CSV reader.
#include <memory>
#include <stdexcept>

#include "qvText.h"
#include "qvTools.h"

namespace qvTools {

namespace {

// Maps `qvText`'s failures onto standard exceptions. An unknown encoding becomes
// `std::invalid_argument`. A byte that cannot convert becomes `std::range_error` carrying its
// offset, which `parse_record` turns into a `CsvError`.
std::string converted(std::string_view bytes, const std::string& from, const std::string& to,
                      const std::string& what) {
    try {
        return qvText::convert(bytes, from, to, qvText::OnBad::Throw);
    } catch (const qvText::UnknownEncoding&) {
        throw std::invalid_argument("unknown encoding: [" + from + "] or [" + to + "]");
    } catch (const qvText::ConversionError& e) {
        throw std::range_error(what + " at byte " + std::to_string(e.offset()));
    }
}

}  // namespace

std::string encode_text(std::string_view utf8, const std::string& encoding) {
    return converted(utf8, "UTF-8", encoding, "cannot encode text as " + encoding);
}

std::string decode_text(std::string_view bytes, const std::string& encoding) {
    return converted(bytes, encoding, "UTF-8", "cannot decode text from " + encoding);
}

// The vector and the cursor sit in shared_ptrs, so copies of the returned callable share one
// position. Once the last line has been handed out, every call gives nullopt.
LineSource lines_of(std::vector<std::string> lines) {
    auto shared = std::make_shared<std::vector<std::string>>(std::move(lines));
    auto next = std::make_shared<size_t>(0);
    return [shared, next]() -> std::optional<std::string> {
        if (*next >= shared->size()) return std::nullopt;
        return (*shared)[(*next)++];
    };
}

// Passes the end of input (nullopt) through untouched. Each line is re-encoded from UTF-8 into
// `encoding_` before the parser sees it.
std::optional<std::string> unicode2charset_encoder::next() {
    std::optional<std::string> line = lines_();
    if (!line) return line;
    return encode_text(*line, encoding_);
}

// ---- the CSV parser ---------------------------------------------------------------

namespace {

enum class State {
    StartRecord,
    StartField,
    EscapedChar,
    AfterEscapedCrnl,
    InField,
    InQuotedField,
    EscapeInQuotedField,
    QuoteInQuotedField,
    EatCrnl,
};

// Fed after each line's characters. Real characters arrive as 0–255 through the `unsigned char`
// cast, so -1 cannot be mistaken for a byte.
constexpr int kEol = -1;

class Parser {
  public:
    explicit Parser(const CsvDialect& d) : d_(d) {}

    // Advances the state machine by one byte, or by `kEol`. A record is complete when the state is
    // back at `StartRecord` after a `kEol`. Any other state means the record goes on into the next
    // line.
    void process(int c) {
        switch (state_) {
            case State::StartRecord:
                // An empty line leaves `StartRecord` unchanged, so `parse_record` ends that record
                // with no fields at all.
                if (c == kEol) return;
                // A CR or LF that the line itself carries moves to `EatCrnl`, which swallows
                // further CR/LF bytes up to `kEol`.
                if (c == '\n' || c == '\r') {
                    state_ = State::EatCrnl;
                    return;
                }
                state_ = State::StartField;
                [[fallthrough]];
            case State::StartField:
                if (c == '\n' || c == '\r' || c == kEol) {
                    save_field();
                    // `kEol` ends the record here. A literal CR or LF first goes through
                    // `EatCrnl`, which returns to `StartRecord` at `kEol`.
                    state_ = c == kEol ? State::StartRecord : State::EatCrnl;
                } else if (is_quote(c)) {
                    state_ = State::InQuotedField;
                } else if (is_escape(c)) {
                    state_ = State::EscapedChar;
                } else if (c == ' ' && d_.skipinitialspace) {
                } else if (c == d_.delimiter) {
                    save_field();
                } else {
                    add(c);
                    state_ = State::InField;
                }
                return;
            case State::EscapedChar:
                if (c == '\n' || c == '\r') {
                    add(c);
                    state_ = State::AfterEscapedCrnl;
                    return;
                }
                // An escape character at the very end of a line becomes a `'\n'` in the field.
                // Because the state is `InField`, not `StartRecord`, the record continues on the
                // next line.
                add(c == kEol ? '\n' : c);
                state_ = State::InField;
                return;
            case State::AfterEscapedCrnl:
                // After an escaped CR or LF, the `kEol` that follows is ignored, so the record
                // continues on the next line.
                if (c == kEol) return;
                state_ = State::InField;
                [[fallthrough]];
            case State::InField:
                if (c == '\n' || c == '\r' || c == kEol) {
                    save_field();
                    state_ = c == kEol ? State::StartRecord : State::EatCrnl;
                } else if (is_escape(c)) {
                    state_ = State::EscapedChar;
                } else if (c == d_.delimiter) {
                    save_field();
                    state_ = State::StartField;
                } else {
                    add(c);
                }
                return;
            case State::InQuotedField:
            case State::EscapeInQuotedField:
            case State::QuoteInQuotedField:
                process_quoted(c);
                return;
            case State::EatCrnl:
                if (c == '\n' || c == '\r') return;
                if (c == kEol) {
                    state_ = State::StartRecord;
                    return;
                }
                // Any byte after a CR or LF within the same line is refused, because it would be a
                // new line inside an unquoted field.
                throw CsvError("new-line character seen in unquoted field");
        }
    }

    // the states inside a quoted field and right after its closing quote
    void process_quoted(int c) {
        switch (state_) {
            case State::InQuotedField:
                // Adds nothing at a line's end inside quotes, and the record goes on. For example,
                // with lines `a,"b` and `c"` (no line-end bytes), the fields are "a" and "bc".
                if (c == kEol) {
                } else if (is_escape(c)) {
                    state_ = State::EscapeInQuotedField;
                } else if (is_quote(c)) {
                    // With doublequote off, the closing quote returns to `InField`. Whatever
                    // follows it is then appended to the same field unquoted.
                    state_ = d_.doublequote ? State::QuoteInQuotedField : State::InField;
                } else {
                    add(c);
                }
                return;
            case State::EscapeInQuotedField:
                add(c == kEol ? '\n' : c);
                state_ = State::InQuotedField;
                return;
            case State::QuoteInQuotedField:
                // A doubled quote becomes one literal quote. For example, `"a""b"` gives `a"b`.
                if (is_quote(c)) {
                    add(c);
                    state_ = State::InQuotedField;
                } else if (c == d_.delimiter) {
                    save_field();
                    state_ = State::StartField;
                } else if (c == '\n' || c == '\r' || c == kEol) {
                    save_field();
                    state_ = c == kEol ? State::StartRecord : State::EatCrnl;
                } else if (!d_.strict) {
                    add(c);
                    state_ = State::InField;
                } else {
                    throw CsvError(std::string("'") + d_.delimiter + "' expected after '" +
                                   *d_.quotechar + "'");
                }
                return;
            default:
                return;
        }
    }

    void save_field() {
        // `clear()` puts the moved-from string back into a known empty state for the next field.
        fields_.push_back(std::move(field_));
        field_.clear();
    }

    State state() const { return state_; }
    bool field_empty() const { return field_.empty(); }
    // Hands over the finished record and resets the parser for another one.
    std::vector<std::string> take() {
        std::vector<std::string> out = std::move(fields_);
        fields_.clear();
        field_.clear();
        state_ = State::StartRecord;
        return out;
    }

  private:
    bool is_quote(int c) const { return d_.quotechar && c == *d_.quotechar; }
    bool is_escape(int c) const { return d_.escapechar && c == *d_.escapechar; }
    void add(int c) {
        // The check comes before the append, so a field holds at most `field_size_limit` bytes.
        // The byte that would exceed the limit throws instead.
        if (field_.size() >= d_.field_size_limit)
            throw CsvError("field larger than field limit (" + std::to_string(d_.field_size_limit) +
                           ")");
        field_ += static_cast<char>(c);
    }

    // Held by reference: the dialect must outlive the parser. `parse_record` passes
    // `options_.dialect`.
    const CsvDialect& d_;
    State state_ = State::StartRecord;
    std::string field_;
    std::vector<std::string> fields_;
};

}  // namespace

unicode_csv_reader::unicode_csv_reader(LineSource lines, CsvOptions options)
    : encoded_(std::move(lines), options.encoding), options_(std::move(options)) {
    // Given field names take the place of a header line, so map mode does not read one from the
    // data.
    if (options_.fieldnames) header_ = *options_.fieldnames;
}

// Builds a fresh parser for each record and reads lines until the state returns to `StartRecord`.
// A record can therefore span several lines through quotes or escapes.
std::optional<unicode_csv_reader::Row> unicode_csv_reader::parse_record() {
    Parser parser(options_.dialect);
    while (true) {
        std::optional<std::string> line;
        try {
            line = encoded_.next();
        } catch (const std::range_error& e) {
            // An encoding failure of the input line is reported as a CSV error.
            throw CsvError(e.what());
        }
        if (!line) {
            // The data ended in the middle of a record, either with a field begun or inside an
            // open quote. Strict mode refuses this. Otherwise the partial field is saved and the
            // row returned.
            if (!parser.field_empty() || parser.state() == State::InQuotedField) {
                if (options_.dialect.strict) throw CsvError("unexpected end of data");
                parser.save_field();
                break;
            }
            return std::nullopt;
        }
        ++line_num_;
        for (char c : *line) {
            if (c == '\0') throw CsvError("line contains NUL");
            // The cast through `unsigned char` keeps bytes 0x80–0xFF from turning negative, where
            // they could collide with `kEol`.
            parser.process(static_cast<unsigned char>(c));
        }
        parser.process(kEol);
        if (parser.state() == State::StartRecord) break;
    }
    Row row = parser.take();
    // Cells are decoded back to UTF-8 one by one. `line_num_` names the last line read, which is
    // the record's final line.
    for (std::string& cell : row) {
        try {
            cell = decode_text(cell, options_.encoding);
        } catch (const std::range_error& e) {
            throw CsvError("line " + std::to_string(line_num_) + ": " + e.what());
        }
    }
    return row;
}

std::optional<unicode_csv_reader::Row> unicode_csv_reader::next_row() {
    // In map mode rows carry meaning only together with the header, so plain rows are refused.
    if (options_.dict) throw std::logic_error("unicode_csv_reader: map mode gives maps, not rows");
    return parse_record();
}

std::optional<unicode_csv_reader::Record> unicode_csv_reader::next() {
    if (!options_.dict) {
        std::optional<Row> row = parse_record();
        if (!row) return std::nullopt;
        return Record(std::move(*row));
    }
    if (!header_) {
        // The header is read lazily, from the first record, the first time `next()` runs.
        header_ = parse_record();
        if (!header_) return std::nullopt;
    }
    std::optional<Row> row;
    // Empty rows (from blank lines) are skipped in map mode only. In row mode they come back as
    // empty rows.
    do {
        row = parse_record();
        if (!row) return std::nullopt;
    } while (row->empty());
    if (row->size() != header_->size())
        throw CsvError("line " + std::to_string(line_num_) + ": row has " +
                       std::to_string(row->size()) + " cells, the header " +
                       std::to_string(header_->size()));
    Map map;
    // If two header cells share a name, the later column's value replaces the earlier one's.
    for (size_t i = 0; i < row->size(); ++i) map[(*header_)[i]] = std::move((*row)[i]);
    return Record(std::move(map));
}

}  // namespace qvTools
