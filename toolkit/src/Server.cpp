#include "Server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace toolkit::detail {

namespace {

// MariaDB: 10.11 is the oldest release tested. MySQL: 8.0.13 is the first that takes an
// expression as a TEXT column's default, as the schema's columns have.
const Flavour kMariaDB{"MariaDB", 101100, "10.11", 1969, true};
const Flavour kMySQL{"MySQL", 80013, "8.0.13", 3024, false};

std::string versionName(unsigned long version) {
    return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
           std::to_string(version % 100);
}

// "19.5" for 19500 ms: the shortest decimal text of the seconds.
std::string seconds(unsigned long ms) {
    std::string text = std::to_string(ms / 1000);
    if (unsigned long fraction = ms % 1000) {
        char digits[5];
        std::snprintf(digits, sizeof digits, ".%03lu", fraction);
        text += digits;
        while (text.back() == '0') {
            text.pop_back();
        }
    }
    return text;
}

} // namespace

const char kIdentifyServer[] = "SELECT @@version, 0 /*M!+1*/, 0 /*!80013+1*/, 0 /*M!101100+1*/";

ServerAnswer answerOf(const char *const *row) {
    ServerAnswer answer;
    answer.versionText = row[0];
    answer.mariadb = std::strcmp(row[1], "1") == 0;
    answer.atLeastMinimum = std::strcmp(row[answer.mariadb ? 3 : 2], "1") == 0;
    return answer;
}

Server identify(const ServerAnswer &answer) {
    const std::string &text = answer.versionText;
    const Flavour &flavour = answer.mariadb ? kMariaDB : kMySQL;
    // A MariaDB server speaking to an old client puts "5.5.5-" before its own version.
    std::string::size_type from = answer.mariadb && text.rfind("5.5.5-", 0) == 0 ? 6 : 0;
    unsigned long parts[3] = {0, 0, 0};
    bool whole = true;
    for (unsigned long &part : parts) {
        std::string::size_type at = from;
        while (at < text.size() && at - from < 4 && text[at] >= '0' && text[at] <= '9') {
            part = part * 10 + static_cast<unsigned long>(text[at] - '0');
            ++at;
        }
        if (at == from || part > 99) {
            whole = false;
            break;
        }
        from = at < text.size() && text[at] == '.' ? at + 1 : text.size();
    }
    // A MariaDB's text names its release only where it names MariaDB.
    whole = whole && (!answer.mariadb || text.find("MariaDB") != std::string::npos);
    Server server{&flavour, whole ? parts[0] * 10000 + parts[1] * 100 + parts[2] : 0, text};
    if (!answer.atLeastMinimum || (whole && server.version < flavour.minimum)) {
        const std::string is = whole && server.version < flavour.minimum
                                   ? versionName(server.version)
                                   : "older than " + std::string(flavour.minimumName) +
                                         " by its own account (its version text: " + text + ")";
        throw SqlException("",
                           "the server is " + std::string(flavour.name) + " " + is + "; this program needs " +
                               flavour.name + " " + flavour.minimumName + " or later",
                           0, "mysql_real_connect", SqlException::Kind::NoServer);
    }
    return server;
}

bool isConflict(unsigned int errorCode) noexcept {
    switch (errorCode) {
    case 1213: // ER_LOCK_DEADLOCK
    case 1205: // ER_LOCK_WAIT_TIMEOUT
    // ER_CHECKREAD: MariaDB from 11.6 (innodb_snapshot_isolation) refuses a locking read of a
    // row committed after the transaction's snapshot began.
    case 1020:
        return true;
    default:
        return false;
    }
}

unsigned idleTransactionSeconds(const SqlConnectionOptions &options) { return options.readTimeout + 2; }

// A quarter of the read timeout (half a second at least) is left for the server's answer to
// reach the client, so that on a busy machine too the server's end of a statement is what
// the client hears, not its own timeout.
unsigned long statementLimitMs(const SqlConnectionOptions &options) {
    const unsigned long timeoutMs = options.readTimeout * 1000UL;
    return timeoutMs - std::max(500UL, timeoutMs / 4);
}

unsigned lockWaitSeconds(const SqlConnectionOptions &options) {
    return static_cast<unsigned>((statementLimitMs(options) - 500) / 1000);
}

std::string sessionSettings(const Server &server, const SqlConnectionOptions &options) {
    const unsigned long limitMs = statementLimitMs(options);
    // lock_wait_timeout bounds metadata locks (LOCK TABLES, FLUSH TABLES WITH READ LOCK),
    // which MySQL's statement limit leaves to wait for a write. Strict mode refuses a value a
    // column cannot hold instead of cutting it; the server's other modes stay, so that
    // NO_BACKSLASH_ESCAPES is still known to the escaping.
    const std::string lockWait = std::to_string(lockWaitSeconds(options));
    const std::string common = "innodb_lock_wait_timeout=" + lockWait + ", lock_wait_timeout=" + lockWait +
                               ", sql_mode=CONCAT(@@sql_mode, ',STRICT_ALL_TABLES'), autocommit=1";
    if (server.flavour == &kMariaDB) {
        return "SET SESSION max_statement_time=" + seconds(limitMs) +
               ", idle_transaction_timeout=" + std::to_string(idleTransactionSeconds(options)) + ", " + common;
    }
    return "SET SESSION max_execution_time=" + std::to_string(limitMs) + ", " + common;
}

// MySQL bounds no idle transaction by itself; its wait_timeout ends an idle session, which
// rolls the transaction back. Kept short only while a scope is open, so that idle pooled
// sessions live as long as the server lets them.
std::string scopeIdleBound(const Server &server, const SqlConnectionOptions &options) {
    if (server.flavour == &kMariaDB) {
        return "";
    }
    return "SET SESSION wait_timeout=" + std::to_string(idleTransactionSeconds(options));
}

std::string scopeIdleBoundEnd(const Server &server) {
    return server.flavour == &kMariaDB ? "" : "SET SESSION wait_timeout=DEFAULT";
}

} // namespace toolkit::detail
