// The private MariaDB server that scripts/test.sh starts, as tests see it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TableRows.h"
#include "Util/SqlConnection.h"
#include "Util/SqlPool.h"

namespace orlo::test {

using Rows = std::vector<std::vector<std::string>>;

// Socket and user of the private server (ORLO_DB_SOCKET, ORLO_DB_USER); throws when unset.
std::string serverSocket();
std::string serverUser();

// Points the process-wide pool at the private server (once per process).
void initPool();

// Runs one statement through the pool and returns its rows.
Rows query(const std::string &sql);

// `bytes` as the server's HEX() shows them: two upper-case digits per byte.
std::string hex(const std::string &bytes);

// Whether the shared server (or the one at `socket`) is MariaDB, else MySQL, for what the
// two say differently.
bool onMariaDB();
bool onMariaDB(const std::string &socket);
inline std::string byServer(const std::string &mariadb, const std::string &mysql) {
    return onMariaDB() ? mariadb : mysql;
}

// Empties every table of ORLO_DB.
void resetTables();

// TrainInfo, CarData and DataSources. Columns::Updated leaves out the columns that only an
// insert sets, which depend on which of two racing runs inserted a row. Compare with
// difference() (TableRows.h).
enum class Columns { All, Updated };
std::vector<TableRows> snapshot(Columns columns = Columns::All);

// The statements the server received from now on, as its general query log holds them
// (the log writes statements byte for byte, but without their trailing blanks). Every
// test reads the log through this class: it reads only entries the server finished writing.
class GeneralLog {
public:
    GeneralLog();                                     // the shared server's
    GeneralLog(std::string path, std::string socket); // another server's log file and socket
    // Up to the moment of the call; the statements of statements()' own connections are left out.
    std::vector<std::string> statements() const;
    // The arguments of every entry (connects and quits too), likewise.
    std::vector<std::string> entries() const;

private:
    std::vector<std::string> read(bool queriesOnly) const;
    std::string _path, _socket;
    std::streamoff _start;
};

// Statements pinned in tests/data/golden/statements/NAME.sql, one a line. With
// ORLO_GOLDEN_WRITE=1 in the environment, expectStatements writes what the server received
// there instead, for a change that is meant to send other statements.
std::vector<std::string> pinnedStatements(const std::string &name);
void expectStatements(const std::string &name, const std::vector<std::string> &received);

// A connection of its own beside the pool, to the shared server or another one: it holds
// locks and watches the server while the code under test waits at a fixed point.
class Session {
public:
    explicit Session(const std::string &socket = serverSocket());
    Rows run(const std::string &sql);
    // Polls until `sql` yields `expected` (two minutes at most); returns what it yielded last.
    Rows until(const std::string &sql, const Rows &expected);

private:
    toolkit::SqlConnection _conn;
};

// Matches a callable that throws SqlException with what() `message` (and the statement
// text `sql` and the error number `code`, where given).
inline ::testing::Matcher<std::function<void()>> throwsSql(const std::string &message) {
    return ::testing::ThrowsMessage<toolkit::SqlException>(::testing::StrEq(message));
}
inline ::testing::Matcher<std::function<void()>> throwsSql(const std::string &message, const std::string &sql,
                                                           unsigned int code) {
    using toolkit::SqlException;
    return ::testing::Throws<SqlException>(
        ::testing::AllOf(::testing::Property("what", &SqlException::what, ::testing::StrEq(message)),
                         ::testing::Property("getSql", &SqlException::getSql, sql),
                         ::testing::Property("getErrorCode", &SqlException::getErrorCode, code)));
}

// A fresh ORLO_DB for every test.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPool();
        resetTables();
    }
};

} // namespace orlo::test
