// Standby servers. A server in recovery is a standby: it is refused before
// anything changes, since everything the run would do there fails half-way.
// A [server ALIAS] group may list its standbys ("standby servers"); each must
// answer, be in recovery and stream from that server before the first change.
// Once the run's work is durable on the server, the run waits ("standby
// wait") until every standby, listed or seen streaming from it, has replayed
// it, and then proves the target's schema identity hash on each listed one:
// a failover after a successful run lands on a server that has the new
// database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvPG2.h"

namespace bootstrap_qv_db_system {

// Why a server in recovery is refused; where: "HOST:PORT" as configured.
std::string standby_refusal(const std::string& server_alias, const std::string& where);

// The checks before changes of a server's standbys, on its superuser's
// connection to it. Remembers them for the wait after the run's last change.
struct StandbyCheck {
    std::vector<std::string> problems;  // each names the standby or the option
    std::vector<std::string> plan;      // one line per standby, for --check
};
StandbyCheck check_standbys(const std::string& server_alias, qvPG2::Connection& primary);

// After the run's last change has been made durable: waits for the standbys
// of every server of the run and proves the target on the listed ones. A
// standby that stays behind, or holds another schema, ends the run; what was
// done on the primary stays.
void wait_for_standbys();

// A WAL position ("16/B374D848") as a number; absent when it is none.
std::optional<std::uint64_t> parse_lsn(const std::string& text);

// The application name under which a WAL receiver's connection string makes
// it known to its primary: application_name, else fallback_application_name.
std::optional<std::string> application_name_of(const std::string& conninfo);

}  // namespace bootstrap_qv_db_system
