// The server a session meets, known once from the handshake, and what its flavour offers.
// This is the only place that tells MariaDB and MySQL apart.
#pragma once

#include <string>

#include "Util/SqlConnection.h"

namespace toolkit::detail {

struct Flavour {
    const char *name;
    unsigned long minimum; // as mysql_get_server_version counts: major * 10000 + minor * 100 + patch
    const char *minimumName;
    // The error a statement ended by the server's statement limit fails with.
    unsigned int statementLimitError;
    // Whether that limit ends every statement; MySQL's ends a SELECT only, so a write the
    // client gave up on may still be applied.
    bool limitsWrites;
};

struct Server {
    const Flavour *flavour;
    unsigned long version;
    std::string text; // the handshake's version text
};

// The flavour and version of a handshake's version text; throws SqlException for a server
// older than its flavour's minimum, naming the minimum.
Server identify(const std::string &versionText);

// The session's own settings, sent after option files and init commands had their say:
// autocommit on, the statement limit below the read timeout, lock waits ending first, and
// where the server has one, its bound on a transaction left idle.
std::string sessionSettings(const Server &server, const SqlConnectionOptions &options);

// Whether a server error says another transaction was in the way, on either flavour.
bool isConflict(unsigned int errorCode) noexcept;

// On a server without a bound of its own on an idle transaction, the statements that give
// a transaction scope's session one while it is open, and take it back after; empty elsewhere.
std::string scopeIdleBound(const Server &server, const SqlConnectionOptions &options);
std::string scopeIdleBoundEnd(const Server &server);

// Seconds an open transaction may stay idle before the server rolls it back and closes its
// session: a little above the read timeout, so that a client that gave up (a network
// partition) leaves no locks behind for longer.
unsigned idleTransactionSeconds(const SqlConnectionOptions &options);

} // namespace toolkit::detail
