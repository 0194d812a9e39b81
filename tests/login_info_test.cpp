// Login record, connection strings and the default login.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "qvExceptions.h"
#include "qvFiles.h"
#include "qvLog2.h"
#include "qvLoginInfo.h"
#include "qvPG2_login.h"
#include "qvScoped.h"

using qvLoginInfo::LoginInfo;
using qvPG2::make_dsn;
using opt = std::optional<std::string>;

namespace {

// The keyword/value pairs libpq itself reads from a connection string.
std::map<std::string, std::string> libpq_reads(const std::string& dsn) {
    // PQconninfoParse reports a parse failure by setting err to a buffer it allocated. The options
    // array goes into a unique_ptr with PQconninfoFree, so it is released on every exit, the throw
    // below included.
    char* err = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(dsn.c_str(), &err), &PQconninfoFree);
    // For a malformed string PQconninfoParse fills err. The message is copied before PQfreemem so
    // the exception text outlives the libpq buffer.
    if (err) {
        std::string why = err;
        PQfreemem(err);
        throw std::runtime_error("libpq cannot parse the connection string: " + why);
    }
    std::map<std::string, std::string> values;
    // The returned array lists every keyword libpq knows and ends at a null keyword. Only entries
    // whose val is set came from the string, so "port=5432 sslmode=prefer" yields a map of exactly
    // two entries.
    for (PQconninfoOption* o = options.get(); o && o->keyword; ++o)
        if (o->val) values[o->keyword] = o->val;
    return values;
}

// Flushes the logger first so messages written just before are in the file. An unreadable log
// counts as empty, so a find() on it gives npos rather than failing.
std::string log_contents() {
    qvLog2::flush();
    return qvFiles::read_file(qvLog2::logfile_name()).value_or("");
}

// Points the logger at a per-process file in the temp directory before any test runs, so tests can
// read back what they logged, and removes that file afterwards. The process id in the name keeps
// concurrent runs apart.
class LogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const std::string arg =
            "--log-file=" + (std::filesystem::temp_directory_path() /
                             ("login_info_test-" + std::to_string(::getpid()) + ".log"))
                                .string();
        // argv points into arg, so arg must still exist when setup reads it.
        const char* argv[] = {"login_info_test", arg.c_str()};
        qvLog2::setup(2, argv);
    }
    void TearDown() override { std::filesystem::remove(qvLog2::logfile_name()); }
};
// Registering from a namespace-scope initialiser makes gtest install the environment without a
// custom main; gtest owns the new object from here on.
const auto* const log_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

// Fixes which entries make_dsn writes, in which order, and how it quotes. Absent, empty or
// blank-only values leave their keyword out, and sslmode=prefer always comes last. A value with a
// blank, quote or backslash is single-quoted with quote and backslash escaped, while a tab alone
// does not force quotes.
TEST(MakeDsn, EntriesOrderBlanksAndQuoting) {
    struct Case {
        opt database, host;
        qvPG2::DsnPort port;
        opt user, password;
        std::string dsn;
    };
    const Case cases[] = {
        {{}, {}, 5432, {}, {}, "port=5432 sslmode=prefer"},
        {"   ", "", "", "", "", "sslmode=prefer"},
        {{}, {}, std::nullopt, {}, {}, "sslmode=prefer"},
        {{}, {}, " ", {}, {}, "sslmode=prefer"},
        {"qv", "db.example.org", "5433", "alice", "pw",
         "dbname=qv host=db.example.org port=5433 user=alice password=pw sslmode=prefer"},
        {{}, {}, 5432, {}, "a b", "port=5432 password='a b' sslmode=prefer"},
        {{}, {}, 5432, "o'neil", {}, "port=5432 user='o\\'neil' sslmode=prefer"},
        {{}, {}, 5432, {}, "back\\slash", "port=5432 password='back\\\\slash' sslmode=prefer"},
        {{}, {}, 5432, {}, "tab\there", "port=5432 password='tab\there' sslmode=prefer"},
        {"qv db",
         {},
         5432,
         {},
         " padded ",
         "dbname='qv db' port=5432 password=' padded ' sslmode=prefer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        // SCOPED_TRACE above puts the expected string into any failure message, so a failing case
        // needs no index.
        EXPECT_EQ(make_dsn(c.database, c.host, c.port, c.user, c.password), c.dsn);
    }
    // The defaults give port 5432 and nothing else besides sslmode.
    EXPECT_EQ(make_dsn(), "port=5432 sslmode=prefer");
}

// Round-trips awkward values through libpq's own parser. Each value must come back as exactly the
// user and password given, and none may add a host entry, even one holding a blank or tab followed
// by keyword text.
TEST(MakeDsn, LibpqReadsBackExactlyTheValuesGiven) {
    const std::string nasty[] = {
        "a b", "it's", "back\\slash", "x host=evil.example", "tab\thost=evil",
        "'",   "\\",   "'; \\' '"};
    for (const auto& value : nasty) {
        SCOPED_TRACE(value);
        const auto read = libpq_reads(make_dsn("qv", std::nullopt, 5432, value, value));
        EXPECT_EQ(read.at("user"), value);
        EXPECT_EQ(read.at("password"), value);
        EXPECT_EQ(read.at("dbname"), "qv");
        // count rather than at, because the host key must be missing altogether; the host argument
        // was nullopt.
        EXPECT_EQ(read.count("host"), 0u);

        // get_dsn is held to the same rule, so both ways of building a string quote alike.
        LoginInfo login;
        login.user = value;
        login.password = value;
        const auto read_back = libpq_reads(login.get_dsn());
        EXPECT_EQ(read_back.at("password"), value);
        EXPECT_EQ(read_back.count("host"), 0u);
    }
}

TEST(LoginInfoRecord, FormsOfANewAndAFilledRecord) {
    LoginInfo login;
    EXPECT_EQ(login.get_dsn(), "port=5432");
    EXPECT_EQ(login.GetInfoStr(), "host:port=None:5432, db=None, user=None, pw=??");

    login.Clear();
    EXPECT_EQ(login.GetInfo(), std::make_tuple(opt("guest"), opt(""), opt(""), 5432,
                                               opt("quenvar_v9"), opt("default")));
    // The colon-joined forms keep empty fields as empty slots so positions stay fixed; with host
    // and password empty the DB-API form starts with two colons and ends with one.
    EXPECT_EQ(login.GetPGDB_DSN(),
              std::make_pair(std::string(":quenvar_v9:guest:"), std::string(":")));
    EXPECT_EQ(login.GetDBAPI_DSN(), "::quenvar_v9:guest:");
    EXPECT_EQ(login.get_dsn(), "dbname=quenvar_v9 port=5432 user=guest");

    login.SetHost("db.local");
    login.password = "pw with blank";
    login.SetPort(5433);
    EXPECT_EQ(login.GetInfoStr(), "host:port=db.local:5433, db=quenvar_v9, user=guest, pw=??");
    // Unlike make_dsn, get_dsn writes no sslmode entry; it quotes the password because of its
    // blanks, while the DB-API form below carries it raw.
    EXPECT_EQ(login.get_dsn(),
              "dbname=quenvar_v9 host=db.local port=5433 user=guest password='pw with blank'");
    EXPECT_EQ(login.GetPGDB_DSN().second, "db.local:5433");
    EXPECT_EQ(login.GetDBAPI_DSN(), "db.local:5433:quenvar_v9:guest:pw with blank");
}

// SetPort accepts text with surrounding blanks. Assigning text to the port member throws
// invalid_argument unless it is a whole number. SetPort with bad text stores -1 and logs the
// attempt instead.
TEST(LoginInfoRecord, PortConversion) {
    LoginInfo login;
    login.SetPort(" 6543 ");
    EXPECT_EQ(login.GetPort(), 6543);
    login.port = "7000";
    EXPECT_EQ(login.GetPort(), 7000);
    EXPECT_THROW(login.port = "abc", std::invalid_argument);
    EXPECT_THROW(login.port = "54.3", std::invalid_argument);
    // 7000 survives both throwing assignments, so a refused assignment leaves the record
    // unchanged.
    EXPECT_EQ(login.GetPort(), 7000);

    login.SetPort("abc");
    EXPECT_EQ(login.GetPort(), -1);
    EXPECT_NE(log_contents().find("tried to set port to 'abc', set to -1"), std::string::npos);
}

// set_default_login returns false for nullopt and true for a record. The stored record has its
// blank-only host turned into an absent one.
TEST(DefaultLogin, SetOnceUsedWithoutAskingAndLoggedWithoutPassword) {
    EXPECT_FALSE(qvPG2::set_default_login(std::nullopt));

    LoginInfo login;
    login.host = "   ";
    login.database = "qv";
    login.user = "alice";
    login.password = "pw-Zq7-secret";
    ASSERT_TRUE(qvPG2::set_default_login(login));

    // asking now would fail
    qvScoped::Override<bool> no_asking(qvPG2::auto_request_login_params, false);
    // With automatic asking off, get_default_dsn must answer from the stored record alone. The
    // password is written unquoted since it has no blank.
    EXPECT_EQ(qvPG2::get_default_dsn(),
              "dbname=qv port=5432 user=alice password=pw-Zq7-secret sslmode=prefer");
    EXPECT_EQ(qvPG2::get_default_login().host, std::nullopt);
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
    // qvExceptions::Error type.
    EXPECT_THROW(
        {
            try {
                qvPG2::request_login_params();
            } catch (const qvExceptions::Error& e) {
                EXPECT_EQ(e.errmsg, "Cannot request login parameters.");
                throw;
            }
        },
        qvExceptions::Error);

    const std::string log = log_contents();
    EXPECT_NE(log.find("setting default DSN from [None] to [dbname=qv port=5432 user=alice "
                       "sslmode=prefer]"),
              std::string::npos)
        << "the DSN is logged without its password entry";
    EXPECT_NE(log.find("setting default login from [None] to [host:port=None:5432, db=qv, "
                       "user=alice, pw=??]"),
              std::string::npos);
    EXPECT_EQ(log.find("pw-Zq7-secret"), std::string::npos);
}
