// The error numbers the tool acts on, under the names the server's and the client's own
// headers give them (mysqld_error.h, errmsg.h). Only the SQL layer includes those headers.
#pragma once

namespace orlo::host {

constexpr unsigned int kDbAccessDenied = 1044;         // ER_DBACCESS_DENIED_ERROR
constexpr unsigned int kAccessDenied = 1045;           // ER_ACCESS_DENIED_ERROR: user or password
constexpr unsigned int kAccessDeniedNoPassword = 1698; // ER_ACCESS_DENIED_NO_PASSWORD_ERROR
constexpr unsigned int kConnectionError = 2002;        // CR_CONNECTION_ERROR: through the socket
constexpr unsigned int kConnHostError = 2003;          // CR_CONN_HOST_ERROR: over TCP
constexpr unsigned int kUnknownHost = 2005;            // CR_UNKNOWN_HOST
constexpr unsigned int kCantReadCharset = 2019;        // CR_CANT_READ_CHARSET: no such character set
constexpr unsigned int kBadDbError = 1049;             // ER_BAD_DB_ERROR: an unknown database
constexpr unsigned int kTableAccessDenied = 1142;      // ER_TABLEACCESS_DENIED_ERROR: a missing privilege
constexpr unsigned int kServerLost = 2013;             // CR_SERVER_LOST: lost during the handshake too

} // namespace orlo::host
