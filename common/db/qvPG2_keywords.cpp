// Text expansion keywords: the process-wide keyword cache, expansion,
// candidates and the changes, which clear the cache.
#include <mutex>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// Rows of the keyword list, absent until loaded and after every change.
std::optional<Rows> g_text_expansion_keywords;
// the cache is shared by the threads that hold pooled connections
std::mutex g_keywords_mutex;

void clear_keyword_cache() {
    std::lock_guard lock(g_keywords_mutex);
    g_text_expansion_keywords.reset();
}

const char* const kInsertPrivate =
    "insert into clin.keyword_expansion (keyword, expansion, fk_staff) values (%(kwd)s, "
    "%(exp)s, (select pk from dem.staff where db_user = current_user))";
// A private expansion belongs to the staff member of the login. Without a
// staff record the insert would store fk_staff null: a public expansion that
// every user then expands. So the record is looked up first, in the same
// transaction as the change, and the change refers to the record found.
void change_private_expansion(const std::string& keyword, const std::vector<Query>& changes) {
    ConnectionPtr conn = get_connection({.readonly = false});
    ScopedClose closer{*conn};
    auto [rows, idx] = run_rw_queries(
        *conn, {{"select current_user, (select pk from dem.staff where db_user = current_user)"}},
        {.return_data = true});
    const Row& login = rows->at(0);
    if (login[1].is_null()) {
        conn->rollback();
        const std::string user = login[0].to_string();
        db_log().error("login [%s] has no staff record: private text expansion [%s] refused", user,
                       keyword);
        throw IntegrityError("cannot store private text expansion [" + keyword + "]: login [" +
                             user + "] has no staff record");
    }
    run_rw_queries(*conn, changes, {.end_tx = true});
}
}  // namespace

Rows get_text_expansion_keywords() {
    {
        std::lock_guard lock(g_keywords_mutex);
        if (g_text_expansion_keywords) return *g_text_expansion_keywords;
    }
    auto [rows, idx] =
        run_ro_queries({}, {{"select keyword, public_expansion, private_expansion, owner from "
                             "clin.v_keyword_expansions"}});
    db_log().info("retrieved %s text expansion keywords", rows->size());
    std::lock_guard lock(g_keywords_mutex);
    g_text_expansion_keywords = *rows;
    return std::move(*rows);
}

std::optional<std::string> expand_keyword(const std::string& keyword) {
    if (keyword == "$$trebun") return "Hai, play !  Versucht das ! (Keks dazu ?)  :-)";
    auto [rows, idx] =
        run_ro_queries({}, {{"select expansion from clin.v_your_keyword_expansions where "
                             "keyword = %(kwd)s",
                             {{"kwd", keyword}}}});
    if (rows->empty()) return std::nullopt;
    return (*rows)[0]["expansion"].as_opt_text();
}

std::vector<std::string> get_keyword_expansion_candidates(
    const std::optional<std::string>& keyword) {
    std::vector<std::string> candidates;
    if (!keyword) return candidates;
    for (const Row& row : get_text_expansion_keywords()) {
        const Value& kwd = row["keyword"];
        if (!kwd.is_null() && kwd.as_text().starts_with(*keyword))
            candidates.push_back(kwd.as_text());
    }
    return candidates;
}

bool add_text_expansion(const std::string& keyword, const std::string& expansion,
                        bool public_expansion) {
    const NamedArgs args{{"kwd", keyword}, {"exp", expansion}};
    const char* taken =
        public_expansion
            ? "select 1 from clin.v_keyword_expansions where public_expansion is true and "
              "keyword = %(kwd)s"
            : "select 1 from clin.v_your_keyword_expansions where private_expansion is true and "
              "keyword = %(kwd)s";
    auto [rows, idx] = run_ro_queries({}, {{taken, args}});
    if (!rows->empty()) return false;
    if (public_expansion)
        run_rw_queries({}, {{"insert into clin.keyword_expansion (keyword, expansion, fk_staff) "
                             "values (%(kwd)s, %(exp)s, null)",
                             args}});
    else
        change_private_expansion(keyword, {{kInsertPrivate, args}});
    clear_keyword_cache();
    return true;
}

void delete_text_expansion(const std::string& keyword) {
    run_rw_queries(
        {}, {{"delete from clin.keyword_expansion where keyword = %(kwd)s and ( (fk_staff = "
              "(select pk from dem.staff where db_user = current_user)) or (fk_staff is null and "
              "owner = current_user) )",
              {{"kwd", keyword}}}});
    clear_keyword_cache();
}

void edit_text_expansion(const std::string& keyword, const std::string& expansion) {
    const NamedArgs args{{"kwd", keyword}, {"exp", expansion}};
    change_private_expansion(keyword, {{"delete from clin.keyword_expansion where keyword = "
                                        "%(kwd)s and fk_staff = (select pk from dem.staff where "
                                        "db_user = current_user)",
                                        args},
                                       {kInsertPrivate, args}});
    clear_keyword_cache();
}

}  // namespace qvPG2
