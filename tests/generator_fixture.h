// Shared by the schema generator tests: a small installation schema with the
// objects the generators read, and installing generated DDL the way the
// bootstrapper does.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pg_cluster.h"
#include "qvPG2.h"
#include "qvPsql.h"

namespace genfix {

// audit schema, qv.notifying_tables, the identity/encounter/episode tables and
// clin.clin_root_item with two children and one grandchild
inline constexpr const char* kSchema = R"sql(
create schema audit; create schema qv; create schema dem; create schema clin;
create table audit.audited_tables (
	pk serial primary key, schema name not null, table_name name not null);
create table audit.audit_fields (
	pk_audit serial primary key,
	row_version integer not null default 0,
	modified_when timestamp with time zone not null default current_timestamp,
	modified_by name not null default current_user);
create table audit.audit_trail (
	pk_audit serial primary key,
	orig_version integer not null,
	orig_when timestamp with time zone not null,
	orig_by name not null,
	orig_tableoid oid not null,
	audit_action text not null check (audit_action in ('UPDATE', 'DELETE')),
	audit_when timestamp with time zone not null default current_timestamp);
create table qv.notifying_tables (
	pk serial primary key, schema_name name not null, table_name name not null,
	signal name not null, carries_identity_pk boolean);
create table dem.identity (pk serial primary key, lastnames text);
create table dem.names (
	pk serial primary key,
	id_identity integer not null references dem.identity(pk),
	firstnames text not null,
	aliases text[]
) inherits (audit.audit_fields);
create table clin.encounter (
	pk serial primary key, fk_patient integer not null references dem.identity(pk));
create table clin.episode (
	pk serial primary key, fk_encounter integer not null references clin.encounter(pk),
	description text);
create table clin.clin_root_item (
	pk_item serial primary key,
	fk_encounter integer not null references clin.encounter(pk),
	fk_episode integer references clin.episode(pk),
	narrative text
) inherits (audit.audit_fields);
create table clin.clin_narrative (soap_cat text) inherits (clin.clin_root_item);
create table clin.test_result (val_num numeric) inherits (clin.clin_root_item);
create table clin.lab_result (lab text) inherits (clin.test_result);
create table clin.waiting_list (pk serial primary key, fk_patient integer, comment text);
create table dem.message_inbox (pk serial primary key, fk_staff integer, comment text);
)sql";

inline const qvtest::Cluster& server() {
    qvtest::ensure_log();
    return qvtest::cluster();
}

// A new database holding the fixture schema and then extra_sql.
inline std::string fixture_database(const std::string& extra_sql = "") {
    const auto& cl = server();
    const std::string db = cl.create_database("qvgen");
    cl.psql(std::string(kSchema) + extra_sql, db);
    return db;
}

inline qvPG2::ConnectionPtr connect(const std::string& db) {
    return qvPG2::get_connection(
        {.dsn = server().conninfo(db), .readonly = false, .pooled = false});
}

// The script file the bootstrapper writes: each element, ";" and a line feed.
inline std::string as_script(const std::vector<std::string>& ddl) {
    std::string out;
    for (const auto& element : ddl) out += element + ";\n";
    return out;
}

// Writes the DDL into a temporary script and runs it through the runner on
// conn; answers the runner's result (0 success).
inline int install(qvPG2::Connection& conn, const std::vector<std::string>& ddl) {
    static int serial = 0;
    const auto path =
        std::filesystem::temp_directory_path() /
        ("qvgen-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".sql");
    {
        std::ofstream out(path, std::ios::binary);
        out << as_script(ddl);
    }
    qvPsql::Psql runner(conn);
    const int rc = runner.run(path.string());
    std::filesystem::remove(path);
    return rc;
}

}  // namespace genfix
