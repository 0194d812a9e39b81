// A database that the bootstrapper built from the sample schema (v13), for
// the tests of the layer's database services: the owner and a second staff
// member, each with a login of their own and a row in dem.staff.
#pragma once

#include <stdexcept>
#include <string>

#include "bootstrap_runner.h"
#include "log_capture.h"
#include "pg_cluster.h"
#include "qvPG2.h"

namespace qvpgtest {

struct SampleDb {
    std::string name;
    std::string owner;  // the database owner role
    std::string staff;  // a login role of the database's authentication group
};

inline std::string ident(const std::string& name) { return "\"" + name + "\""; }

// Built once per test program by running bootstrap_qv_db_system.
inline const SampleDb& sample_db() {
    static const SampleDb db = [] {
        qvtest::ensure_log();
        const auto& c = qvtest::cluster();
        SampleDb s{c.unique_name("qv_services"), c.unique_name("qv-owner"),
                   c.unique_name("dr_staff")};
        qvtest::Workspace ws;
        auto ini = qvtest::v13_config(ws, s.name, s.owner);
        auto run = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "v13.conf", ini)});
        if (run.status != 0)
            throw std::runtime_error("bootstrapper failed:\n" + run.out + "\n" + run.log);
        c.psql("create role " + ident(s.staff) + " login in role \"qv-logins\", " + ident(s.name));
        // sessions of the database start read-only
        c.psql(
            "set default_transaction_read_only to off;"
            "insert into dem.identity (pk, lastnames, firstnames) values"
            " (1001, 'Owner', 'Db'), (1002, 'Staff', 'Second');"
            "insert into dem.staff (fk_identity, db_user, short_alias) values"
            " (1001, '" +
                s.owner + "', 'DBO'), (1002, '" + s.staff + "', 'ST2');",
            s.name);
        return s;
    }();
    return db;
}

// Makes user the default login on the sample database; the pooled read-only
// connection of the calling thread is closed so that the next one logs in anew.
inline void login_as(const std::string& user) {
    const auto& c = qvtest::cluster();
    qvLoginInfo::LoginInfo login;
    login.host = c.host;
    login.port = c.port;
    login.user = user;
    login.database = sample_db().name;
    qvPG2::auto_request_login_params = false;
    if (!qvPG2::set_default_login(login)) throw std::runtime_error("cannot set default login");
    qvPG2::shutdown();
}

}  // namespace qvpgtest
