// Password verifiers: what a statement that sets a password sends instead of
// the password, so that the server's statement log never holds one.
#include <memory>

#include "qvPG2_internal.h"

namespace qvPG2 {

std::string encrypt_password(Connection& conn, const std::string& role,
                             const std::string& password) {
    PGconn* pg = conn.raw();
    if (conn.closed() || !pg) throw InterfaceError("connection already closed");
    // no algorithm given: libpq asks the server for its password_encryption
    std::unique_ptr<char, PQmemDeleter> verifier(
        PQencryptPasswordConn(pg, password.c_str(), role.c_str(), nullptr));
    if (!verifier)
        throw OperationalError(
            "cannot compute the password verifier: " +
            decode_replacing(PQerrorMessage(pg), Connection::Access::charset(conn)));
    return verifier.get();
}

}  // namespace qvPG2
