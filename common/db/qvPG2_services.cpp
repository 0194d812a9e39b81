// Database services of the installation's schema: translation languages and
// the maintenance notifications.
#include "qvPG2_internal.h"

namespace qvPG2 {

std::vector<std::string> get_translation_languages() {
    // One row per distinct code, in no set order since the query has no ORDER BY.
    auto [rows, idx] = run_ro_queries({}, {{"select distinct lang from i18n.translations"}});
    std::vector<std::string> langs;
    // a row without a language code names no language
    for (const Row& row : *rows)
        if (auto lang = row[0].as_opt_text()) langs.push_back(std::move(*lang));
    return langs;
}

std::optional<std::string> get_current_user_language() {
    auto [rows, idx] = run_ro_queries({}, {{"select i18n.get_curr_lang()"}});
    // A NULL from the server becomes absent.
    return (*rows)[0][0].as_opt_text();
}

bool set_user_language(const std::optional<std::string>& user,
                       const std::optional<std::string>& language) {
    auto& log = db_log();
    log.info("setting database language for user [%s] to [%s]", user, language);
    // Both arguments are bound whatever the chosen statement names; an absent user or language
    // binds NULL.
    const NamedArgs args{{"usr", Value(user)}, {"lang", Value(language)}};
    std::vector<Query> queries;
    // Unsetting is followed by select True, so the answer read below is true once the unset has
    // run. Setting reads the function's own answer instead.
    if (!language) {
        queries.emplace_back(
            user ? "select i18n.unset_curr_lang(%(usr)s)" : "select i18n.unset_curr_lang()", args);
        queries.emplace_back("select True");
    } else {
        queries.emplace_back(user ? "select i18n.set_curr_lang(%(lang)s, %(usr)s)"
                                  : "select i18n.set_curr_lang(%(lang)s)",
                             args);
    }
    auto [rows, idx] = run_rw_queries({}, queries, {.return_data = true});
    const Value& answer = (*rows)[0][0];
    // A NULL answer counts as refusal, the same as false.
    const bool done = !answer.is_null() && answer.as_bool();
    if (!done) log.error("cannot set database language to [%s] for user [%s]", language, user);
    return done;
}

void force_user_language(const std::string& language) {
    db_log().info("forcing database language for current db user to [%s]", language);
    run_rw_queries({}, {{"select i18n.force_curr_lang(%(lang)s)", {{"lang", language}}}});
}

// The channel names are fixed identifiers, quoted because of their colon.
void send_maintenance_notification() {
    // A bare notification on the channel, with no payload.
    run_rw_queries({}, {{R"(notify "db_maintenance_warning:")"}});
}

void send_maintenance_shutdown() {
    run_rw_queries({}, {{R"(notify "db_maintenance_disconnect:")"}});
}

}  // namespace qvPG2
