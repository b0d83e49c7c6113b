#include "Server.h"

#include <cstdio>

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

Server identify(const std::string &versionText) {
    // A MariaDB server speaking to an old client puts "5.5.5-" before its own version.
    const bool mariadb = versionText.find("MariaDB") != std::string::npos;
    std::string::size_type from = mariadb && versionText.rfind("5.5.5-", 0) == 0 ? 6 : 0;
    unsigned long parts[3] = {0, 0, 0};
    for (unsigned long &part : parts) {
        std::string::size_type at = from;
        while (at < versionText.size() && versionText[at] >= '0' && versionText[at] <= '9') {
            part = part * 10 + static_cast<unsigned long>(versionText[at] - '0');
            ++at;
        }
        if (at == from) {
            break;
        }
        from = at < versionText.size() && versionText[at] == '.' ? at + 1 : versionText.size();
    }
    Server server{mariadb ? &kMariaDB : &kMySQL, parts[0] * 10000 + parts[1] * 100 + parts[2], versionText};
    if (server.version < server.flavour->minimum) {
        throw SqlException("",
                           "the server is " + std::string(server.flavour->name) + " " + versionName(server.version) +
                               "; this program needs " + server.flavour->name + " " + server.flavour->minimumName +
                               " or later",
                           0, "mysql_real_connect");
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

std::string sessionSettings(const Server &server, const SqlConnectionOptions &options) {
    // The statement limit half a second below the read timeout, lock waits a whole second.
    const unsigned long limitMs = options.readTimeout * 1000UL - 500;
    const std::string lockWait = std::to_string(options.readTimeout - 1);
    if (server.flavour == &kMariaDB) {
        return "SET SESSION max_statement_time=" + seconds(limitMs) + ", innodb_lock_wait_timeout=" + lockWait +
               ", idle_transaction_timeout=" + std::to_string(idleTransactionSeconds(options)) + ", autocommit=1";
    }
    return "SET SESSION max_execution_time=" + std::to_string(limitMs) + ", innodb_lock_wait_timeout=" + lockWait +
           ", autocommit=1";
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
