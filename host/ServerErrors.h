// The error numbers the tool acts on, under the names the server's and the client's own
// headers give them (mysqld_error.h, errmsg.h). Only the SQL layer includes those headers.
#pragma once

namespace orlo::host {

constexpr unsigned int kBadDbError = 1049;      // ER_BAD_DB_ERROR: an unknown database
constexpr unsigned int kLockWaitTimeout = 1205; // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned int kLockDeadlock = 1213;    // ER_LOCK_DEADLOCK
constexpr unsigned int kServerGoneError = 2006; // CR_SERVER_GONE_ERROR: lost between statements
constexpr unsigned int kServerLost = 2013;      // CR_SERVER_LOST: lost during a statement

} // namespace orlo::host
