#include "DatabaseFailure.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "ServerErrors.h"
#include "Text.h"

namespace orlo::host {

namespace {

// A failure before any statement (connecting) names the client's call instead.
std::string failingStatement(const toolkit::SqlException &e) { return e.getSql().empty() ? e.getCall() : e.getSql(); }

// The schema beside the installed program: bin/../share/orlo_core/ORLO_DB.sql under the
// prefix it runs from (known when /proc is there); else where this build installs it, or
// where its package does, whichever holds it.
std::string installedSchema() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + ORLO_SCHEMA_FROM_BIN;
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) {
            return resolved;
        }
    }
    if (access(ORLO_SCHEMA_PATH, F_OK) != 0 && access(ORLO_PACKAGED_SCHEMA_PATH, F_OK) == 0) {
        return ORLO_PACKAGED_SCHEMA_PATH;
    }
    return ORLO_SCHEMA_PATH;
}

} // namespace

using Kind = toolkit::SqlException::Kind;

bool sessionGone(const toolkit::SqlException &e) {
    const Kind kind = e.kind();
    return kind == Kind::SessionLost || kind == Kind::ScopeLost || kind == Kind::InDoubt;
}

bool inDoubt(const toolkit::SqlException &e) { return e.kind() == Kind::InDoubt; }

bool conflict(const toolkit::SqlException &e) { return e.kind() == Kind::Conflict; }

bool connecting(const toolkit::SqlException &e) { return e.kind() == Kind::NoServer; }

bool checking(const toolkit::SqlException &e) { return e.kind() == Kind::SessionLost; }

void DatabaseFailures::explain(const toolkit::SqlException &e, Outcome &out) {
    out.status = kDatabaseFailure;
    out.outcome = "database-failure";
    // The server may quote part of a value, a password the statement's report hides.
    out.serverError = maskServerText(e.what(), e.getSql());
    out.serverErrorCode = e.getErrorCode();
    out.statement = failingStatement(e);
    const unsigned code = e.getErrorCode();
    if (code == kCantReadCharset) {
        throw UsageError{"--charset " + _o.charset + ": the client library knows no such character set"};
    }
    if (code == kBadDbError) {
        // Making the database takes more than the service account may do.
        out.hint =
            "the schema is not loaded: an administrator loads it (as root on the server's machine: " + clientProgram() +
            " < " + printable(installedSchema(), 1024) + ")";
    } else if (code == kTableAccessDenied) {
        out.hint = "the account lacks a privilege: storing needs SELECT, INSERT, UPDATE, DELETE ON ORLO_DB.*, "
                   "--plan SELECT ON ORLO_DB.*; an administrator grants them";
    }
    // The library's words say what failed; these say where, as whom, and what to do.
    const bool connect = connecting(e), check = checking(e);
    if (!connect && !check) {
        return;
    }
    out.connection = (check ? "the connection to " : "connecting to ") + connectionTarget(_o);
    if (code == kAccessDenied || code == kAccessDeniedNoPassword) {
        out.hint = "check the account and its password (" + credentialSources(_o) +
                   "; -p asks for it; orlo-sync --print-defaults shows what the option files give)";
        _notTried = out;
        _notTriedWhy = "the server refused the account for an earlier reply";
    } else if (code == kDbAccessDenied) {
        out.hint = "the account needs rights on ORLO_DB: an administrator grants SELECT, INSERT, UPDATE, DELETE "
                   "ON ORLO_DB.* (SELECT alone for --plan)";
    } else if (check) {
        out.hint = "the connection was lost and could not be made again: is the server still running?";
    } else if (code == kConnectionError || code == kConnHostError || code == kUnknownHost || code == kServerLost) {
        const std::string sources = placeSources(_o);
        out.hint = "is the server running, and does it listen there? --socket, --host and --port say where" +
                   (sources.empty() ? "" : " (" + sources + ")");
        _notTried = out;
        _notTriedWhy = "the server could not be reached for an earlier reply";
    }
}

// After the server refused the account or could not be reached, the other replies are
// not tried: the same password would be refused again, each refusal counting against
// the account, and each wait for the server would last its timeout again.
bool DatabaseFailures::refusedBefore(Outcome &out) const {
    if (_notTried.serverError.empty()) {
        return false;
    }
    out.status = kDatabaseFailure;
    out.outcome = "database-failure";
    out.serverError = _notTried.serverError;
    out.serverErrorCode = _notTried.serverErrorCode;
    out.statement = _notTried.statement;
    out.connection = _notTried.connection;
    out.hint = "nothing stored; not tried: " + _notTriedWhy;
    return true;
}

// The client program of the server's flavour, as the SQL layer tells it on a session of
// its own without the database.
std::string DatabaseFailures::clientProgram() const {
    try {
        return _database.serverFlavour() == "MySQL" ? "mysql" : "mariadb";
    } catch (const toolkit::SqlException &) {
        return "mariadb (mysql on MySQL)"; // the failure that matters is reported already
    }
}

} // namespace orlo::host
