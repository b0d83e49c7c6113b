// The server a session meets, known once per session from what it says of itself, and what
// its flavour offers. This is the only place that tells MariaDB and MySQL apart.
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
    unsigned long version; // from the version text; 0 when the text names no release of the flavour
    std::string text;      // the server's version text
};

// What the server says of itself in answer to kIdentifyServer: its version text, and what
// its own parser makes of the statement, which a rewritten greeting or a version text set
// at will (MariaDB's --version) cannot change.
struct ServerAnswer {
    std::string versionText;
    bool mariadb = false;
    bool atLeastMinimum = false; // of its flavour, by the server's own release number
};

// MariaDB runs the text of a comment opened by "/*M!", MySQL skips it; each runs a comment
// opened by "/*!" or "/*M!" and a release number only from that release on (MariaDB skips
// "/*!" with a MySQL 8 release). The numbers are the flavours' minimums.
extern const char kIdentifyServer[];
constexpr unsigned kIdentifyServerColumns = 4;

// The answer of a row of kIdentifyServer, its cells never NULL.
ServerAnswer answerOf(const char *const *row);

// The flavour and version of a server; throws SqlException for a server older than its
// flavour's minimum by its version text or by its own account, naming the minimum. A
// version text that names no whole release of the flavour (MariaDB announcing a MySQL
// version, Aurora's "8.0.mysql_aurora.3.05.2") leaves the minimum to the server's account.
TOOLKIT_SQL_API Server identify(const ServerAnswer &answer);

// The session's own settings, sent after option files and init commands had their say:
// autocommit on, strict about values a column cannot hold, the statement limit below the
// read timeout, lock waits (row and metadata locks) ending first, and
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

// The server's own bounds below the client's read timeout: a statement's, in milliseconds,
// and a lock wait's, in whole seconds, which ends first so that it fails as the conflict it is.
unsigned long statementLimitMs(const SqlConnectionOptions &options);
unsigned lockWaitSeconds(const SqlConnectionOptions &options);

} // namespace toolkit::detail
