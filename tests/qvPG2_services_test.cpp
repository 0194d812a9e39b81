// The database services on a database that the bootstrapper built from the
// sample schema, used as its owner and as a second staff member: translation
// languages, text expansion keywords with their cache, the maintenance
// notifications and the server sanity checks.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvCfg2.h"
#include "qvPG2.h"
#include "qvPG2_sample_db.h"
#include "qvPG2_test_util.h"

using namespace qvPG2;
using qvpgtest::db_messages;
using qvpgtest::ident;
using qvpgtest::login_as;
using qvpgtest::sample_db;

namespace {

const qvtest::Cluster& pg() { return qvtest::cluster(); }
// Runs the statements through psql on the sample database as one script. Read-only transactions
// are switched off first, so the deletes and inserts are not refused if the database or role
// defaults to read-only.
std::string sql(const std::string& statements) {
    return pg().psql("set default_transaction_read_only to off;\n" + statements, sample_db().name);
}

// Whole-line match, used where a test knows the exact logged message.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Substring match, used for log lines that carry a changing part such as a timestamp or an option
// value.
bool mentions(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Takes its argument by value and returns the sorted copy, so that results can be compared without
// relying on the order the server returns them in.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Pulls the keyword column out of each row and sorts it, so a test can ask whether one keyword is
// present among cached rows.
std::vector<std::string> keywords_in(const Rows& rows) {
    std::vector<std::string> out;
    for (const Row& row : rows) out.push_back(row["keyword"].as_text());
    return sorted(out);
}

class Services : public ::testing::Test {
  protected:
    // Builds the sample database once, before the first case of the suite rather than inside a
    // case.
    static void SetUpTestSuite() { sample_db(); }
    void SetUp() override {
        // The tables are emptied behind the layer's back with psql, so the layer may still hold
        // keywords cached by an earlier case.
        sql("delete from clin.keyword_expansion; delete from i18n.curr_lang;"
            "delete from i18n.translations;");
        // nothing cached from an earlier case: a change through the layer clears it
        login_as(sample_db().owner);
        // Deleting a keyword that does not exist changes no row, but it counts as a change through
        // the layer and so drops that stale cache.
        delete_text_expansion("no such keyword");
    }
    const std::string& owner() const { return sample_db().owner; }
    const std::string& staff() const { return sample_db().staff; }
};

// ------------------------------------------------------------ languages

TEST_F(Services, UserLanguageInItsFourCasesAndForced) {
    // 'de' appears twice and 'fr' once, so the language list must yield each code once: de, fr.
    sql("insert into i18n.translations (lang, orig, trans) values ('de', 'phone', 'Telefon'),"
        " ('de', 'fax', 'Fax'), ('fr', 'phone', 'téléphone')");
    EXPECT_EQ(sorted(get_translation_languages()), (std::vector<std::string>{"de", "fr"}));

    // Reads the stored row directly rather than through the layer. coalesce turns the absence of a
    // row into '-', so "no setting" is distinct from any language code.
    auto lang_of = [](const std::string& user) {
        return pg().psql("select coalesce((select lang from i18n.curr_lang where db_user = '" +
                             user + "'), '-')",
                         sample_db().name);
    };
    login_as(staff());
    EXPECT_EQ(get_current_user_language(), std::nullopt);
    // With no user given, the setting applies to the logged-in staff member.
    EXPECT_TRUE(set_user_language(std::nullopt, "de"));
    EXPECT_EQ(get_current_user_language(), "de");
    // Called with no arguments, it deletes the row of the current user instead of storing a null.
    EXPECT_TRUE(set_user_language());  // removes the current user's setting
    EXPECT_EQ(get_current_user_language(), std::nullopt);

    // the owner speaks for the staff member
    login_as(owner());
    // The owner may store a language for another login; lang_of(owner()) staying '-' shows that
    // only the staff row was touched.
    EXPECT_TRUE(set_user_language(staff(), "fr"));
    EXPECT_EQ(lang_of(staff()), "fr");
    EXPECT_EQ(lang_of(owner()), "-");
    EXPECT_TRUE(set_user_language(staff(), std::nullopt));
    EXPECT_EQ(lang_of(staff()), "-");

    // no translations into Klingon: refused, reported and logged
    qvtest::LogCapture cap;
    // The call is refused because no translation has lang 'tlh'. The log names the current user as
    // [None], the way it shows an absent user argument.
    EXPECT_FALSE(set_user_language(std::nullopt, "tlh"));
    EXPECT_EQ(get_current_user_language(), std::nullopt);
    EXPECT_TRUE(
        has(db_messages(cap, "INFO"), "setting database language for user [None] to [tlh]"));
    EXPECT_TRUE(
        has(db_messages(cap, "ERROR"), "cannot set database language to [tlh] for user [None]"));

    // Forcing skips the check against the translations, so the code with no translations is stored
    // anyway.
    force_user_language("tlh");
    EXPECT_EQ(get_current_user_language(), "tlh");
    EXPECT_TRUE(
        has(db_messages(cap, "INFO"), "forcing database language for current db user to [tlh]"));
}

// Other installations' schemas may allow a row without a language code.
TEST_F(Services, TranslationLanguagesSkipARowWithoutCode) {
    // The not-null constraint is dropped only so that a row without a language can be inserted.
    sql("alter table i18n.translations alter column lang drop not null;"
        "insert into i18n.translations (lang, orig, trans) values ('de', 'phone', 'Telefon'),"
        " (null, 'fax', 'Fax')");
    login_as(staff());
    std::vector<std::string> langs;
    // The result is assigned inside EXPECT_NO_THROW, so a throw is reported and the test still
    // goes on to restore the schema below.
    EXPECT_NO_THROW(langs = get_translation_languages());
    // The rows are deleted before the constraint is restored, because set not null fails while the
    // null row is there.
    sql("delete from i18n.translations;"
        "alter table i18n.translations alter column lang set not null");
    EXPECT_EQ(langs, (std::vector<std::string>{"de"}));
}

// ------------------------------------------------------------ keywords

TEST_F(Services, PublicAndPrivateExpansionsOfOwnerAndStaff) {
    login_as(owner());
    // The third argument true makes the expansion public: it has no fk_staff, as the query further
    // down shows.
    EXPECT_TRUE(add_text_expansion("ra", "rheumatoid arthritis", true));
    EXPECT_FALSE(add_text_expansion("ra", "right atrium", true));  // one public per keyword

    login_as(staff());
    EXPECT_EQ(expand_keyword("ra"), "rheumatoid arthritis");
    // Only one public expansion may exist per keyword, whoever tries to add it.
    EXPECT_FALSE(add_text_expansion("ra", "refractory anaemia", true));
    EXPECT_TRUE(add_text_expansion("ra", "right atrium"));  // a private one beside it
    EXPECT_FALSE(add_text_expansion("ra", "right arm"));
    // For its owner, a private expansion wins over the public one of the same keyword.
    EXPECT_EQ(expand_keyword("ra"), "right atrium");
    // a private keyword does not block a public one of the same name
    EXPECT_TRUE(add_text_expansion("ecg", "my ECG template"));
    EXPECT_TRUE(add_text_expansion("ecg", "electrocardiogram", true));

    login_as(owner());
    // The owner does not see the staff member's private expansion, only the public one.
    EXPECT_EQ(expand_keyword("ra"), "rheumatoid arthritis");
    EXPECT_EQ(expand_keyword("ecg"), "electrocardiogram");
    EXPECT_EQ(expand_keyword("unknown"), std::nullopt);

    // the staff member may delete the own private expansion, not the owner's public one
    login_as(staff());
    // Only the staff member's own private row is removed. The count of 1 shows the public row
    // survived.
    delete_text_expansion("ra");
    EXPECT_EQ(expand_keyword("ra"), "rheumatoid arthritis");
    EXPECT_EQ(pg().psql("select count(*) from clin.keyword_expansion where keyword = 'ra'",
                        sample_db().name),
              "1");
    // editing always leaves a private expansion; the public one stays
    edit_text_expansion("ra", "rectus abdominis");
    edit_text_expansion("ra", "radius");
    EXPECT_EQ(expand_keyword("ra"), "radius");
    // fk_staff being null marks the public row, so the aggregate reads each expansion with whether
    // it is public.
    EXPECT_EQ(pg().psql("select string_agg(expansion || ':' || (fk_staff is null)::text, ',' order "
                        "by expansion) from clin.keyword_expansion where keyword = 'ra'",
                        sample_db().name),
              "radius:false,rheumatoid arthritis:true");

    // the owner deletes the public one the owner added; the staff's stays
    login_as(owner());
    delete_text_expansion("ra");
    EXPECT_EQ(expand_keyword("ra"), std::nullopt);
    login_as(staff());
    EXPECT_EQ(expand_keyword("ra"), "radius");
}

// A private expansion of a login without a staff record would have no owner,
// which is what marks a public one: refused, nothing stored.
TEST_F(Services, PrivateExpansionNeedsAStaffRecord) {
    // A unique name keeps repeated runs from meeting a role left behind by an earlier one.
    const std::string stranger = pg().unique_name("no_staff");
    // The role can log in through its role memberships, but it has no row in the staff table.
    pg().psql("create role " + ident(stranger) + " login in role \"qv-logins\", " +
              ident(sample_db().name));
    login_as(stranger);
    qvtest::LogCapture cap;
    // Both add and edit would store a private expansion, so each must be refused in the same way.
    for (const auto& change : std::vector<std::function<void()>>{
             [] { add_text_expansion("bp", "blood pressure"); },
             [] { edit_text_expansion("bp", "blood pressure"); },
         }) {
        try {
            change();
            // Reached only when the call returned normally, which this case counts as a failure.
            ADD_FAILURE() << "private expansion stored for a login without staff record";
        } catch (const IntegrityError& e) {
            EXPECT_EQ(e.errmsg, "cannot store private text expansion [bp]: login [" + stranger +
                                    "] has no staff record");
        }
    }
    EXPECT_TRUE(
        has(db_messages(cap, "ERROR"), "login [" + stranger +
                                           "] has no staff record: private text expansion [bp] "
                                           "refused"));
    // Neither refused call left a row behind.
    EXPECT_EQ(pg().psql("select count(*) from clin.keyword_expansion", sample_db().name), "0");
    // a public one is anybody's to add
    EXPECT_TRUE(add_text_expansion("bp", "blood pressure", true));
    login_as(staff());
    EXPECT_EQ(expand_keyword("bp"), "blood pressure");
}

TEST_F(Services, KeywordsTravelAsTheTextTheyAre) {
    // The quote and the comment marker would end a literal and change the statement if the keyword
    // were pasted into SQL text.
    const std::string hostile = "'; drop table clin.keyword_expansion; --";
    // The %s and %(kwd)s parts would be taken as format placeholders if the text went through
    // string formatting. The escaped backslash gives a literal backslash-x-0-0 text, not a NUL
    // byte.
    const std::string expansion = "it's %s %(kwd)s \\x00 done";
    login_as(staff());
    EXPECT_TRUE(add_text_expansion(hostile, expansion));
    EXPECT_EQ(expand_keyword(hostile), expansion);
    // The prefix search must match the keyword's own quote as plain text.
    EXPECT_EQ(get_keyword_expansion_candidates("'; drop"), (std::vector<std::string>{hostile}));
    EXPECT_FALSE(add_text_expansion(hostile, "again"));
    // The keyword is stored exactly as given, character for character.
    EXPECT_EQ(pg().psql("select keyword from clin.keyword_expansion", sample_db().name), hostile);
    edit_text_expansion(hostile, "edited");
    EXPECT_EQ(expand_keyword(hostile), "edited");
    delete_text_expansion(hostile);
    EXPECT_EQ(pg().psql("select count(*) from clin.keyword_expansion", sample_db().name), "0");
}

TEST_F(Services, CandidatesComeFromTheCacheWhichEveryChangeClears) {
    login_as(staff());
    EXPECT_TRUE(add_text_expansion("ra", "right atrium"));
    EXPECT_TRUE(add_text_expansion("rab", "rabies", true));
    EXPECT_TRUE(add_text_expansion("Rx", "prescription"));
    // "xra" contains "ra" but does not start with it, so the candidates for "ra" below are ra and
    // rab only.
    EXPECT_TRUE(add_text_expansion("xra", "x-ray"));

    qvtest::LogCapture cap;
    EXPECT_EQ(sorted(get_keyword_expansion_candidates("ra")),
              (std::vector<std::string>{"ra", "rab"}));
    // An empty prefix matches all four keywords, whether private or public.
    EXPECT_EQ(get_keyword_expansion_candidates("").size(), 4u);
    EXPECT_TRUE(has(db_messages(cap, "INFO"), "retrieved 4 text expansion keywords"));

    // read once: further lookups, also an absent prefix and the built-in
    // keyword, send nothing
    {
        // Counts the statements sent on the layer's connection while this block runs.
        qvtest::StatementTrace counter(*get_connection());
        // "R" finds Rx but not ra or rab, so matching is case-sensitive.
        EXPECT_EQ(get_keyword_expansion_candidates("R"), (std::vector<std::string>{"Rx"}));
        // No prefix at all gives an empty list, not every keyword.
        EXPECT_TRUE(get_keyword_expansion_candidates(std::nullopt).empty());
        // The built-in keyword has no row in the table, yet it is answered with nothing sent.
        EXPECT_EQ(expand_keyword("$$trebun"), "Hai, play !  Versucht das ! (Keks dazu ?)  :-)");
        EXPECT_EQ(counter.count(), 0u);
    }

    // another client's addition stays unseen until a change through the layer
    struct Change {
        const char* name;
        // A plain function pointer is enough, since lambdas that capture nothing convert to one.
        void (*run)();
    };
    const Change changes[] = {
        {"add", [] { add_text_expansion("cx", "cervix"); }},
        {"edit", [] { edit_text_expansion("cx", "circumflex artery"); }},
        {"delete", [] { delete_text_expansion("cx"); }},
    };
    // Each pass inserts a new keyword (sneaked1, sneaked2, ...), because the rows from earlier
    // passes stay in the table.
    int sneaked = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string kwd = "sneaked" + std::to_string(++sneaked);
        // Fills the cache before the direct insert, so the next read must come from the cache.
        get_text_expansion_keywords();
        // Inserted through psql, so the layer never learns of it and keeps its cache.
        sql("insert into clin.keyword_expansion (keyword, expansion) values ('" + kwd + "', 'x')");
        EXPECT_FALSE(has(keywords_in(get_text_expansion_keywords()), kwd));
        // Edit changes the cx added in the first pass, and delete removes it in the third, so each
        // change has a row to act on.
        change.run();
        EXPECT_TRUE(has(keywords_in(get_text_expansion_keywords()), kwd));
    }
}

// ------------------------------------------------------------ notifications

// The channel names of the notifications that reach conn within the timeout,
// until count have arrived.
std::vector<std::string> notifications(Connection& conn, size_t count) {
    std::vector<std::string> names;
    PGconn* pg = conn.raw();
    // The wait is capped at ten seconds, so missing notifications give a short list for the
    // comparison instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (names.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 100 ms for the socket to become readable. Ready or timed out, the loop
        // just reads whatever arrived and then rechecks the deadline.
        pollfd fd{PQsocket(pg), POLLIN, 0};
        ::poll(&fd, 1, 100);
        // Moves any bytes on the socket into libpq's buffers. Without this, PQnotifies would never
        // see the notifications that arrived.
        PQconsumeInput(pg);
        // Each queued notification is returned once and must be freed with PQfreemem after its
        // channel name is copied.
        while (PGnotify* n = PQnotifies(pg)) {
            names.emplace_back(n->relname);
            PQfreemem(n);
        }
    }
    return names;
}

TEST_F(Services, MaintenanceNotificationsReachAListener) {
    // The listener has a session of its own, unpooled, so that the owner's session sends and this
    // one receives.
    auto listener = get_connection(
        {.dsn = pg().conninfo(sample_db().name, staff()), .readonly = false, .pooled = false});
    // LISTEN only takes effect when its transaction commits, and notifications reach a session
    // only between transactions, so the listener must not sit inside one.
    listener->set_isolation_level(isolation_level_autocommit);
    auto cur = listener->cursor();
    // The channel name ends in a colon, so it must be a quoted identifier.
    cur.execute(R"(listen "db_maintenance_warning:")");
    cur.execute(R"(listen "db_maintenance_disconnect:")");

    login_as(owner());
    send_maintenance_notification();
    EXPECT_EQ(notifications(*listener, 1), (std::vector<std::string>{"db_maintenance_warning:"}));
    send_maintenance_shutdown();
    send_maintenance_notification();
    // The shutdown notice was sent first, so it is expected first among the two.
    EXPECT_EQ(notifications(*listener, 2),
              (std::vector<std::string>{"db_maintenance_disconnect:", "db_maintenance_warning:"}));
    listener->close();
}

// ------------------------------------------------------------ sanity checks

class SanityChecks : public Services {
  protected:
    // The staff member's per-database settings are cleared after each case, so later cases start
    // from the defaults.
    void TearDown() override {
        pg().psql("alter role " + ident(staff()) + " in database " + ident(sample_db().name) +
                  " reset all");
    }
    // settings for the next sessions of the staff member in the sample database
    void set_for_staff(const std::string& settings) {
        // Resets first, so that a setting from the previous case does not stay alongside the new
        // one.
        pg().psql("alter role " + ident(staff()) + " in database " + ident(sample_db().name) +
                  " reset all");
        if (!settings.empty())
            pg().psql("alter role " + ident(staff()) + " in database " + ident(sample_db().name) +
                      " set " + settings);
        // Role settings only apply when a session starts, so a fresh login is needed for them to
        // take effect.
        login_as(staff());
    }
};

TEST_F(SanityChecks, TimeSkewFailsOnSkewAndOnASlowRoundTrip) {
    // now() as these schemas have it, found first through the search path
    sql(R"(
        create schema if not exists qvtest_late;
        create or replace function qvtest_late.now() returns timestamp with time zone
            language sql as 'select pg_catalog.now() + interval ''1 hour''';
        create schema if not exists qvtest_slow;
        create or replace function qvtest_slow.now() returns timestamp with time zone
            language sql as 'select pg_catalog.now() from pg_catalog.pg_sleep(1)';
        grant usage on schema qvtest_late, qvtest_slow to public;
    )");
    struct Case {
        const char* search_path;
        double tolerance;
        bool agrees;
        const char* error;            // the error line, if any
        const char* tolerance_shown;  // a whole number as an integer
    };
    // Worked cases: the late now() runs one hour ahead, so 3600 s of skew fails a 60 s tolerance
    // but passes one of 3601 s. The slow now() sleeps one second, which is more than a 0.5 s
    // tolerance for the round trip.
    const Case cases[] = {
        {"", 60, true, nullptr, "60"},
        {"qvtest_late, pg_catalog", 60, false, "client/server time skew > tolerance", "60"},
        {"qvtest_late, pg_catalog", 3601, true, nullptr, "3601"},
        {"qvtest_slow, pg_catalog", 0.5, false,
         "useless to check client/server time skew, wire roundtrip > tolerance", "0.5"},
    };
    for (const Case& k : cases) {
        // std::to_string prints 60 as 60.000000, which is why each case carries its own
        // tolerance_shown for the logged line.
        SCOPED_TRACE(std::string(k.search_path) + " within " + std::to_string(k.tolerance));
        // A non-empty search path puts the case's schema ahead of pg_catalog, so its now() is
        // found first.
        set_for_staff(*k.search_path ? std::string("search_path to ") + k.search_path : "");
        qvtest::LogCapture cap;
        EXPECT_EQ(sanity_check_time_skew(k.tolerance), k.agrees);
        auto errors = db_messages(cap, "ERROR");
        if (k.error)
            EXPECT_EQ(errors, (std::vector<std::string>{k.error}));
        else
            EXPECT_TRUE(errors.empty());
        auto infos = db_messages(cap, "INFO");
        EXPECT_TRUE(mentions(infos, "server \"now\" (UTC): "));
        EXPECT_TRUE(mentions(infos, "client \"now\" (UTC): "));
        EXPECT_TRUE(has(db_messages(cap, "DEBUG"),
                        std::string("maximum skew tolerance (seconds): ") + k.tolerance_shown));
        // a slow round trip says nothing about the skew
        EXPECT_EQ(mentions(db_messages(cap, "DEBUG"), "client/server time skew: "),
                  std::string(k.search_path).find("slow") == std::string::npos);
    }
    // This call still runs with the last case's slow search path. It is expected to pass with the
    // default tolerance in spite of that one-second round trip.
    EXPECT_TRUE(sanity_check_time_skew());
}

// Switches a server-wide setting through ALTER SYSTEM and waits until a new
// session sees it as shown (the value itself unless given).
void set_server(const std::string& name, const std::string& value,
                std::optional<std::string> shown = std::nullopt) {
    const std::string expected = shown ? *shown : value;
    // ALTER SYSTEM only writes the setting; pg_reload_conf makes the server read it.
    pg().psql("alter system set " + name + " = " + value + "; select pg_reload_conf()");
    // Polls up to 100 times, 50 ms apart (about five seconds), until a new psql session shows the
    // value.
    for (int i = 0; i < 100 && pg().psql("show " + name) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failing ASSERT here only returns from this helper; the calling test keeps running.
    ASSERT_EQ(pg().psql("show " + name), expected);
}

TEST_F(SanityChecks, DatabaseSettingsStatusAndMessage) {
    // the test server runs without these safety nets; switch them on
    for (const char* name : {"fsync", "full_page_writes", "synchronous_commit"})
        set_server(name, "on");
    struct Case {
        const char* name;
        std::string staff_settings;
        // Holds either a bool or the raw text from the INI file, as the cases below use both.
        qvCfg2::OptionValue hipaa;
        const char* server_setting;  // switched for the case only: "<name> <value> <after>"
        int status;
        std::string message;
    };
    // PostgreSQL 18 lists the connection stages it logs: none is an empty list
    const std::string connections_off = pg().server_major >= 18 ? "''" : "off";
    const std::string hipaa_lines =
        " option [log_connections]: " + connections_off +
        "\n  risk: non-compliance with HIPAA\n"
        " option [log_disconnections]: off\n  risk: non-compliance with HIPAA";
    // "problem" and "fatal" list the HIPAA lines even though the option is off. Yet "problem"
    // stays at status 1, and "as expected" lists nothing.
    const Case cases[] = {
        {"as expected", "", false, nullptr, 0, ""},
        {"passwords hashed by md5", "password_encryption to 'md5'", false, nullptr, 0, ""},
        {"HIPAA", "", true, "log_disconnections on off", 2,
         " option [log_connections]: " + connections_off + "\n  risk: non-compliance with HIPAA"},
        {"problem", "check_function_bodies to off", false, nullptr, 1,
         " option [check_function_bodies]: off\n  risk: suboptimal error detection\n" +
             hipaa_lines},
        {"fatal", "lc_messages to 'POSIX'", false, "fsync off on", 2,
         " option [fsync]: off\n  risk: data loss/corruption\n"
         " option [lc_messages]: POSIX\n  risk: suboptimal error detection\n" +
             hipaa_lines},
        // the option as the INI file gives it: only a true value asks for HIPAA
        {"HIPAA yes", "", "yes", "log_disconnections on off", 2,
         " option [log_connections]: " + connections_off + "\n  risk: non-compliance with HIPAA"},
        {"HIPAA True", "", " True ", "log_disconnections on off", 2,
         " option [log_connections]: " + connections_off + "\n  risk: non-compliance with HIPAA"},
        {"HIPAA 1", "", "1", "log_disconnections on off", 2,
         " option [log_connections]: " + connections_off + "\n  risk: non-compliance with HIPAA"},
        {"HIPAA no", "", "no", nullptr, 0, ""},
        {"HIPAA off", "", "off", nullptr, 0, ""},
        {"HIPAA false", "", "FALSE", nullptr, 0, ""},
        {"HIPAA 0", "", "0", nullptr, 0, ""},
        {"HIPAA not yes/no", "", "maybe", nullptr, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string setting, value, after;
        if (k.server_setting) {
            // Splits "name value after" on spaces: the setting, its value for the case, and the
            // value to restore afterwards.
            std::istringstream(k.server_setting) >> setting >> value >> after;
            set_server(setting, value);
        }
        // Set before the check runs, so the check reads this case's value.
        qvCfg2::qvCfgData().set_option("hipaa", k.hipaa);
        set_for_staff(k.staff_settings);
        qvtest::LogCapture cap;
        qvtest::StatementTrace counter(*get_connection());
        auto [status, message] = sanity_check_database_settings();
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(message, k.message);
        // PostgreSQL 10 and later have no sql_inheritance: not asked for, no line
        auto sent = counter.statements();
        auto query = std::find_if(sent.begin(), sent.end(), [](const std::string& q) {
            return q.find("from pg_settings where name in (") != std::string::npos;
        });
        ASSERT_NE(query, sent.end());
        EXPECT_NE(query->find("'fsync'"), std::string::npos);
        EXPECT_EQ(query->find("sql_inheritance"), std::string::npos);
        EXPECT_FALSE(mentions(db_messages(cap, "WARNING"), "sql_inheritance"));
        // Only the unreadable value must produce a warning; it is then taken as no.
        if (k.hipaa == qvCfg2::OptionValue("maybe")) {
            EXPECT_TRUE(has(db_messages(cap, "WARNING"),
                            "option [hipaa] is not a yes/no value: [maybe], taken as no"));
        }
        // setting stays empty unless the case switches a server option, so this check only applies
        // where fsync was turned off.
        if (setting == "fsync") {
            EXPECT_TRUE(has(db_messages(cap, "WARNING"),
                            "PG option [fsync] set to [off], expected [on], risk: <data "
                            "loss/corruption>"));
        }
        // Puts the switched option back to its value from before the case, before the next case
        // begins.
        if (k.server_setting) set_server(setting, after);
    }
    // Leaves the option and the three safety nets as the test server normally runs them.
    qvCfg2::qvCfgData().set_option("hipaa", false);
    for (const char* name : {"fsync", "full_page_writes", "synchronous_commit"})
        set_server(name, "off");
}

// Whether connections are logged, as each major spells it: a boolean up to 17;
// from 18 a list of stages, where the receipt (or all) is what counts and a
// true boolean still means the first three stages.
TEST_F(SanityChecks, ConnectionLoggingAsEachMajorSpellsIt) {
    for (const char* name : {"fsync", "full_page_writes", "synchronous_commit"})
        set_server(name, "on");
    // With disconnections logged and HIPAA on, log_connections is the only thing that can fail the
    // check.
    set_server("log_disconnections", "on");
    qvCfg2::qvCfgData().set_option("hipaa", true);
    struct Case {
        std::string value;
        bool logged;
    };
    std::vector<Case> cases = {{"on", true}, {"off", false}};
    // "authorization,Receipt" counts because the receipt stage is in it, regardless of case and
    // spacing. "authentication, authorization" does not count because receipt is missing.
    if (pg().server_major >= 18)
        cases = {{"", false},
                 {"receipt", true},
                 {"authentication, authorization", false},
                 {"authorization,Receipt", true},
                 {"all", true},
                 {"on", true},
                 {"yes", true},
                 {"off", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE("PostgreSQL " + std::to_string(pg().server_major) + ": '" + k.value + "'");
        // The value is quoted for ALTER SYSTEM, but show prints it bare, so the bare value is what
        // set_server waits for.
        set_server("log_connections", "'" + k.value + "'", k.value);
        set_for_staff("");  // a new session: the setting is read at connection start
        qvtest::LogCapture cap;
        auto [status, message] = sanity_check_database_settings();
        // An empty list would leave nothing inside the brackets, so the check prints it as ''.
        const std::string shown = k.value.empty() ? "''" : k.value;
        if (k.logged) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(message, "");
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(message, " option [log_connections]: " + shown +
                                   "\n  risk: non-compliance with HIPAA");
            EXPECT_TRUE(mentions(db_messages(cap, "WARNING"),
                                 "PG option [log_connections] set to [" + shown + "], expected ["));
        }
    }
    // Reset rather than set, so that the server goes back to its own default.
    pg().psql("alter system reset log_connections; select pg_reload_conf()");
    qvCfg2::qvCfgData().set_option("hipaa", false);
    set_server("log_disconnections", "off");
    for (const char* name : {"fsync", "full_page_writes", "synchronous_commit"})
        set_server(name, "off");
}

// The date style a session starts with comes from the server, the database,
// the role or the client's PGDATESTYLE; every session of the layer reads
// timestamps whatever it is, the raw one of the clock check included.
TEST_F(SanityChecks, TimestampsReadWhateverTheDateStyle) {
    const std::string db = ident(sample_db().name);
    struct Case {
        const char* what;
        std::string role_setting;
        std::string database_setting;
        const char* client_setting;  // PGDATESTYLE
    };
    const Case cases[] = {
        {"role", "datestyle to 'SQL, DMY'", "", nullptr},
        {"database", "", "datestyle to 'German'", nullptr},
        {"client", "", "", "Postgres, MDY"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Applied before the login below, since a database's settings are read when a session
        // starts.
        if (!k.database_setting.empty())
            pg().psql("alter database " + db + " set " + k.database_setting);
        // libpq reads PGDATESTYLE when it connects and passes it on to the server.
        if (k.client_setting) ::setenv("PGDATESTYLE", k.client_setting, 1);
        set_for_staff(k.role_setting);
        // Any throw is turned into a failure, so that the clean-up after the block still runs for
        // this case.
        try {
            EXPECT_TRUE(sanity_check_time_skew());
            auto raw = get_raw_connection({.readonly = true});
            // The value must come back typed as a timestamp, however the session's date style
            // spells it.
            EXPECT_EQ(qvpgtest::scalar(*raw, "select now()").kind(), Value::Kind::Timestamp);
            EXPECT_EQ(qvpgtest::scalar(*raw, "select localtimestamp").kind(),
                      Value::Kind::Timestamp);
            raw->close();
            EXPECT_EQ(qvpgtest::scalar(*get_connection(), "select now()").kind(),
                      Value::Kind::Timestamp);
            // Leaves the shared connection with no open transaction for the cases that follow.
            get_connection()->rollback();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        ::unsetenv("PGDATESTYLE");
        // Resetting a setting the database does not have is harmless, so this runs for every case.
        pg().psql("alter database " + db + " reset datestyle");
    }
}

}  // namespace
