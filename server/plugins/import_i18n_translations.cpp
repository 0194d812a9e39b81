// Data import plug-in: brings the reference translations of database texts
// (data/i18n-translations.csv) into i18n.translations.
//
// Each CSV row is inserted, or its translation updated where the pair
// (lang, orig) exists already, so that a second import changes nothing.
// Everything happens in one transaction: either all rows are in or none.
//
// run() answers 0 on success, 1 when the data file cannot be found or read,
// 2 when the file is malformed, 3 when the database refuses the import.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kDataFile = "i18n-translations.csv";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

bool exec_ok(PGconn* conn, const char* sql) {
    Result res(PQexec(conn, sql), &PQclear);
    return res && PQresultStatus(res.get()) == PGRES_COMMAND_OK;
}

// The data file: in data/ beside the installed plug-in, else beside its source.
std::optional<fs::path> find_data_file() {
    std::vector<fs::path> candidates;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&find_data_file), &info) && info.dli_fname)
        candidates.push_back(fs::path(info.dli_fname).parent_path() / "data" / kDataFile);
    candidates.push_back(fs::path(__FILE__).parent_path() / "data" / kDataFile);
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// Splits one CSV record: comma separated, fields with commas or quotes in
// double quotes, a doubled quote standing for one. Absent when malformed.
std::optional<std::vector<std::string>> split_csv(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    bool was_quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            if (!fields.back().empty() || was_quoted) return std::nullopt;
            quoted = was_quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
            was_quoted = false;
        } else {
            if (was_quoted) return std::nullopt;
            fields.back() += c;
        }
    }
    if (quoted) return std::nullopt;
    return fields;
}

int import_rows(PGconn* conn, std::istream& csv) {
    const char* const upsert =
        "insert into i18n.translations (lang, orig, trans) values ($1, $2, $3) "
        "on conflict (lang, orig) do update set trans = excluded.trans "
        "where i18n.translations.trans is distinct from excluded.trans";
    std::string line;
    if (!std::getline(csv, line)) return 2;  // no header
    while (std::getline(csv, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto fields = split_csv(line);
        if (!fields || fields->size() != 3) return 2;
        const char* values[3] = {(*fields)[0].c_str(), (*fields)[1].c_str(), (*fields)[2].c_str()};
        Result res(PQexecParams(conn, upsert, 3, nullptr, values, nullptr, nullptr, 0), &PQclear);
        if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return 3;
    }
    return 0;
}

}  // namespace

extern "C" int run(PGconn* conn) {
    if (!conn || PQstatus(conn) != CONNECTION_OK) return 3;
    auto file = find_data_file();
    if (!file) return 1;
    std::ifstream csv(*file, std::ios::binary);
    if (!csv) return 1;

    if (!exec_ok(conn, "begin")) return 3;
    const int status = import_rows(conn, csv);
    if (status != 0) {
        exec_ok(conn, "rollback");
        return status;
    }
    return exec_ok(conn, "commit") ? 0 : 3;
}
