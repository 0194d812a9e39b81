// libFuzzer target: the CSV reader on arbitrary lines. The first byte picks
// the dialect; where the input holds no quote, escape or carriage return the
// rows must be the plain split of each line at the delimiter.
//
// fuzz-sources: common/tools/qvTools_csv.cpp common/logging/qvExceptions*.cpp
// fuzz-sources: common/logging/qvLog2*.cpp common/logging/qvI18N*.cpp
// fuzz-libs: -ldl -lpthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvTools.h"

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::vector<std::string> plain_split(std::string line, char delimiter) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> cells;
    if (line.empty()) return cells;
    size_t start = 0;
    while (true) {
        size_t at = line.find(delimiter, start);
        cells.push_back(
            line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    qvTools::CsvOptions options;
    static const char kDelimiters[] = {',', ';', '\t', '|'};
    options.dialect.delimiter = kDelimiters[flags & 3];
    if (flags & 4) options.dialect.quotechar = std::nullopt;
    if (flags & 8) options.dialect.escapechar = '\\';
    options.dialect.doublequote = !(flags & 16);
    options.dialect.skipinitialspace = flags & 32;
    options.dialect.strict = flags & 64;
    options.dialect.field_size_limit = 256;
    options.dict = flags & 128;
    if ((flags & 0x0C) == 0x0C) options.encoding = "latin1";

    const std::vector<std::string> lines = split_lines(text);
    const bool plain = text.find_first_of("\"\\\r") == std::string::npos &&
                       !options.dialect.skipinitialspace && options.encoding == "utf-8";
    qvTools::unicode_csv_reader reader(qvTools::lines_of(lines), options);
    std::vector<std::vector<std::string>> rows;
    size_t cell_bytes = 0;
    try {
        while (auto record = reader.next()) {
            if (auto* row = std::get_if<qvTools::unicode_csv_reader::Row>(&*record)) {
                for (const auto& cell : row->size() ? *row : std::vector<std::string>{})
                    cell_bytes += cell.size();
                rows.push_back(*row);
            } else if (!options.dict) {
                std::abort();
            }
            if (reader.line_num() > lines.size()) std::abort();
        }
    } catch (const qvTools::CsvError&) {
        return 0;
    }
    // cells hold input characters only (latin1 may double a byte in UTF-8)
    if (options.encoding == "utf-8" && cell_bytes > text.size()) std::abort();
    if (plain && !options.dict) {
        bool fits = true;
        for (const auto& line : lines)
            if (line.size() > 256) fits = false;  // the field limit may have ended it early
        if (fits) {
            if (rows.size() != lines.size()) std::abort();
            for (size_t i = 0; i < lines.size(); ++i)
                if (rows[i] != plain_split(lines[i], options.dialect.delimiter)) std::abort();
        }
    }
    return 0;
}
