// The database layer's error categories.
#pragma once

#include <string>

#include "qvExceptions.h"

namespace qvPG2 {

// ---------------------------------------------------------------------------
// Error categories. Every error of the layer derives from DatabaseError (and
// thereby from qvExceptions::Error); errmsg is the server's (or libpq's) message.

class DatabaseError : public qvExceptions::Error {
  public:
    explicit DatabaseError(std::string msg, std::string statement = {}, std::string sqlstate = {})
        : Error(std::move(msg)), statement(std::move(statement)), pgcode(std::move(sqlstate)) {}
    const char* kind() const noexcept override { return "DatabaseError"; }
    std::string statement;  // the statement as sent, empty when none was involved
    std::string pgcode;     // SQLSTATE, empty when the server sent none
    const std::string& pgerror() const { return errmsg; }
};

#define QV_PG_DECLARE_ERROR(Name, Base)                                                       \
    class Name : public Base {                                                                \
      public:                                                                                 \
        explicit Name(std::string msg, std::string statement = {}, std::string sqlstate = {}) \
            : Base(std::move(msg), std::move(statement), std::move(sqlstate)) {}              \
        const char* kind() const noexcept override { return #Name; }                          \
    };

QV_PG_DECLARE_ERROR(OperationalError, DatabaseError)   // connection cannot be made / is lost
QV_PG_DECLARE_ERROR(ProgrammingError, DatabaseError)   // statement rejected (class 42 etc.)
QV_PG_DECLARE_ERROR(DataError, DatabaseError)          // value rejected (class 22)
QV_PG_DECLARE_ERROR(IntegrityError, DatabaseError)     // constraint violated (class 23)
QV_PG_DECLARE_ERROR(InterfaceError, DatabaseError)     // closed cursor or connection used
QV_PG_DECLARE_ERROR(InternalError, DatabaseError)      // invalid transaction state, internal errors
QV_PG_DECLARE_ERROR(NotSupportedError, DatabaseError)  // feature not supported (class 0A)
// A third thread asked the read-only pool while both connections are held.
QV_PG_DECLARE_ERROR(PoolError, OperationalError)
#undef QV_PG_DECLARE_ERROR

// The connection was refused for reasons of authentication. Its text is
// "PostgreSQL: <prev_val>DSN: <dsn without password>".
class cAuthenticationError : public OperationalError {
  public:
    cAuthenticationError(std::string dsn, std::string prev_val);
    const char* kind() const noexcept override { return "cAuthenticationError"; }
    std::string dsn;       // the connection string tried (may hold a password: never log it)
    std::string prev_val;  // libpq's message of the refused connection
};

// The server refused the client encoding.
class cEncodingError : public OperationalError {
  public:
    cEncodingError(std::string encoding, std::string prev_val);
    const char* kind() const noexcept override { return "cEncodingError"; }
    std::string encoding;
    std::string prev_val;  // the client library's error text
};

// Misuse of a pooled connection ("close() called on read-only connection").
class TypeError : public qvExceptions::Error {
  public:
    explicit TypeError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "TypeError"; }
};

// Picks the category by the SQLSTATE class ("42601" -> ProgrammingError, ...)
// and throws it with the message and the statement. Unknown classes give
// DatabaseError; an empty SQLSTATE gives OperationalError.
[[noreturn]] void raise_for_sqlstate(const std::string& sqlstate, const std::string& message,
                                     const std::string& statement);

}  // namespace qvPG2
