// qvPG2: server sanity checks, the database services of the installation's
// schema (translation languages, text expansion keywords, maintenance
// notifications), chunked bytea transfer and small value helpers.
//
// Everything here runs on the layer's default connections: reads on the
// calling thread's pooled read-only connection, writes on a read-write
// connection of their own with the default login. Values from callers reach
// the server only as rendered parameters.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "qvPG2.h"

namespace qvPG2 {

// ---------------------------------------------------------------------------
// Server sanity checks.

// true when the server's and the client's clocks (UTC) differ by at most
// tolerance seconds; false, with an error log line, when they differ more or
// when the round trip alone took longer than the tolerance.
bool sanity_check_time_skew(double tolerance = 60);

// status 0: as expected (empty message); 1: problems; 2: a fatal finding.
// The message holds two lines per finding: " option [name]: value" and
// "  risk: <risk>".
struct SettingsCheck {
    int status = 0;
    std::string message;
};
// Compares the server's settings with those a Quenvar database needs; the
// HIPAA logging settings count only when the configuration option hipaa is set.
SettingsCheck sanity_check_database_settings();

// ---------------------------------------------------------------------------
// Translation languages.

// the distinct language codes of i18n.translations
std::vector<std::string> get_translation_languages();
// the current user's database language, absent when none is set
std::optional<std::string> get_current_user_language();
// Sets (or, with language absent, removes) the database language of user
// (absent: the current user). false, with an error log line, when the server
// refuses (no translations into that language).
bool set_user_language(const std::optional<std::string>& user = std::nullopt,
                       const std::optional<std::string>& language = std::nullopt);
// sets the current user's language whether or not translations exist for it
void force_user_language(const std::string& language);

// ---------------------------------------------------------------------------
// Text expansion keywords. The keyword list is cached for the process and
// cleared by every change made through these functions.

// rows keyword, public_expansion, private_expansion, owner
Rows get_text_expansion_keywords();
// the current user's expansion (the own private one before the public one)
std::optional<std::string> expand_keyword(const std::string& keyword);
// the cached keywords that begin with the prefix (case-sensitive); empty for absent
std::vector<std::string> get_keyword_expansion_candidates(
    const std::optional<std::string>& keyword);
// false when the keyword is taken already (public: a public expansion of it
// exists; private: the current user has a private one)
bool add_text_expansion(const std::string& keyword, const std::string& expansion,
                        bool public_expansion = false);
// removes the current user's private expansion and a public one the user owns
void delete_text_expansion(const std::string& keyword);
// replaces the current user's private expansion (a public one stays as it is)
void edit_text_expansion(const std::string& keyword, const std::string& expansion);

// ---------------------------------------------------------------------------
// Maintenance notifications, delivered on commit to clients that listen on
// "db_maintenance_warning:" and "db_maintenance_disconnect:".

void send_maintenance_notification();
void send_maintenance_shutdown();

// ---------------------------------------------------------------------------
// Binary transfer.

// data_query selects one bytea value through
// "substring(<column> from %(start)s for %(size)s)"; its args must be a map
// (or absent), and hold the last chunk's start and size afterwards.
// chunk_size 0 reads everything at once. data_size absent: taken from
// data_size_query (a single octet length); NULL or 0 writes nothing.
// A chunk that fails is logged with the advice to decrease the chunk size,
// rolled back and its error raised; what was written so far stays written.
// A failing write to the stream raises qvExceptions::Error.
bool bytea2file_object(Query& data_query, std::ostream& out, std::int64_t chunk_size = 0,
                       std::optional<std::int64_t> data_size = std::nullopt,
                       const std::optional<Query>& data_size_query = std::nullopt);
// The same into a file, created or emptied first (a partial file stays after a failure).
bool bytea2file(Query& data_query, const std::string& filename, std::int64_t chunk_size = 0,
                std::optional<std::int64_t> data_size = std::nullopt,
                const std::optional<Query>& data_size_query = std::nullopt);

// Stores the whole file through query, whose "%(data)s::bytea" takes the
// bytes. args (nullptr: a map of its own) gains the entry "data". Without conn
// a read-write connection with the default login is opened and closed again;
// a given connection stays open. Committed on success, rolled back on failure.
void file2bytea(const std::string& query, const std::string& filename, NamedArgs* args = nullptr,
                Connection* conn = nullptr);

// ---------------------------------------------------------------------------
// Value helpers.

// a backslash before each of ( ) [ + . * ; escape_all changes nothing
std::string sanitize_pg_regex(const std::string& expression, bool escape_all = false);
// whether the server takes the value as an interval (directly or as text); never raises
bool is_pg_interval(const Value& candidate = Value());
// the message of an error, or "cannot extract message from exception"
std::string extract_msg_from_pg_exception(const std::exception& error);

}  // namespace qvPG2
