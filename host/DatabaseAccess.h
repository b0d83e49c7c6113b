// Where the tool's database is and as whom it connects: the pool made ready once, at the
// first reply that needs the database, and a session of its own for asking the server.
#pragma once

#include <string>
#include <utility>

#include "CommandLine.h"
#include "Util/SqlConnection.h"

namespace orlo::host {

class DatabaseAccess {
public:
    explicit DatabaseAccess(const Options &o) : _o(o) {}

    // Asked before the first reply, so that a prompt does not interleave with the reports.
    void setPassword(std::string password) { _password = std::move(password); }
    // Read before the first reply too, so that the option files' warnings come first.
    void setConnection(toolkit::SqlConnectionOptions connection) { _connection = std::move(connection); }

    // The pool's options and Init, once; throws UsageError for a character set that would
    // not carry the replies' text unchanged.
    void connect();
    // "MySQL" or "MariaDB", from a session without the database; throws SqlException.
    std::string serverFlavour() const;

private:
    std::string host() const;
    toolkit::PasswordGiven passwordGiven() const;

    const Options &_o;
    std::string _password;
    toolkit::SqlConnectionOptions _connection;
    bool _connected = false;
};

} // namespace orlo::host
