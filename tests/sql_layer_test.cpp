// The SQL layer against the private server: binding, running, rows and failures.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Program.h"
#include "TestDatabase.h"
#include "Util/SqlConnection.h"
#include "Util/SqlPool.h"

using orlo::test::hex;
using orlo::test::Rows;
using ::testing::Property;
using ::testing::Throws;
using toolkit::SqlException;
using toolkit::SqlWriter;

namespace {

class SqlLayerTest : public orlo::test::DatabaseTest {};

TEST_F(SqlLayerTest, TextValuesArriveByteForByte) {
    struct Case {
        const char *name;
        std::string value;
    };
    // Values with a NUL are given a length, since a string built from a bare literal ends at the
    // first NUL. The control-z literal is split in two because the b after \x1a would otherwise be
    // taken as a further hex digit.
    const Case cases[] = {
        {"single quote", "O'Brien's"},
        {"double quote", "say \"hi\""},
        {"backslash", "C:\\path\\"},
        {"backslash before quote", "\\'"},
        {"line break and return", "a\nb\r\nc"},
        {"control-z", std::string("a\x1a"
                                  "b")},
        {"nul inside", std::string("ab\0cd", 5)},
        {"comment and terminator", "x'; DROP TABLE ORLO_DB.TrainInfo; -- /*"},
        {"multi-byte", "车厢 1 号"},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        // The server itself turns the received bytes into hex digits, so this checks the sending
        // side alone: a fault in reading raw cells back could not hide or cause a difference. The
        // quotes belong to the statement and the writer supplies only what goes between them.
        SqlWriter writer("SELECT HEX('?')");
        writer << c.value;
        writer << rows;
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ(hex(c.value), rows[0][0]);
    }
    // The value that contains a DROP TABLE must have stayed a value, so the table is still there.
    EXPECT_EQ(1u, orlo::test::query("SHOW TABLES FROM ORLO_DB LIKE 'TrainInfo'").size());
}

// A cell is the server's bytes by the length the client reports, NUL bytes and all.
TEST_F(SqlLayerTest, CellsKeepEveryByte) {
    struct Case {
        const char *name;
        std::string value;
    };
    const Case cases[] = {
        {"nul inside", std::string("ab\0cd", 5)},
        {"nul first", std::string("\0x", 2)},
        {"nul last", std::string("x\0", 2)},
        {"only nul", std::string(1, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        // The second cell tells on which side bytes were lost: for "ab\0cd" a length of 2 would
        // mean it was sent short, while a length of 5 beside a short first cell would mean it was
        // read short.
        SqlWriter writer("SELECT '?', LENGTH('?')");
        writer << c.value << c.value;
        writer << rows;
        EXPECT_EQ((Rows{{c.value, std::to_string(c.value.size())}}), rows);
    }
}

// The pool's client frees every result: a few thousand statements that return rows leave
// the process's heap where it was.
TEST_F(SqlLayerTest, ResultsAreFreed) {
    const std::string row(512, 'r');
    // uordblks is glibc's count of allocated bytes, so memory that was freed but is kept by the
    // allocator does not count as in use.
    const auto heap = [] { return mallinfo2().uordblks; };
    orlo::test::query("SELECT REPEAT('r', 512)"); // the pool's connection is made before measuring
    const std::size_t before = heap();
    // The row texts alone come to 4000 * 512 = 2048000 bytes, about twice the 1048576 allowed
    // below, so leaked results would exceed the limit even without the client's buffers.
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(Rows{{row}}, orlo::test::query("SELECT REPEAT('r', 512)"));
    }
    // A result of one such row holds over 8 KiB on the client; 4000 of them would be 32 MiB.
    EXPECT_LT(heap(), before + (1u << 20)) << "bytes in use before: " << before;
}

// The server ends a statement that waits (on a row lock, or long) before the client's read
// timeout, with its own error, and nothing of it is applied once the wait could end.
TEST_F(SqlLayerTest, TheServerEndsAWaitingStatementBeforeTheReadTimeout) {
    // `hold` and `release` run on one connection and `sql` on another, which has to wait for what
    // the first one holds. `message` and `code` are what the waiting side must report.
    struct Case {
        const char *name;
        std::vector<std::string> hold, release;
        std::string sql, message;
        unsigned int code;
    };
    const std::string statementLimit =
        orlo::test::byServer("Query execution was interrupted (max_statement_time exceeded)",
                             "Query execution was interrupted, maximum statement execution time exceeded");
    // The two servers number the same event differently, 1969 on MariaDB and 3024 on MySQL.
    const unsigned int limitCode = orlo::test::onMariaDB() ? 1969u : 3024u;
    // The named-lock SELECT needs the row that its `hold` list inserts: over an empty table
    // GET_LOCK would never be evaluated and the statement would return at once. The waits of 120 s
    // are far longer than the limits under test, so the lock's own timeout cannot be what ends
    // them.
    const Case cases[] = {
        {"row lock",
         {"START TRANSACTION", "SELECT * FROM ORLO_DB.SystemConfig FOR UPDATE"},
         {"COMMIT"},
         "INSERT INTO ORLO_DB.SystemConfig(configId) VALUES('1')",
         "Lock wait timeout exceeded; try restarting transaction",
         1205u},
        {"named lock in a SELECT",
         {"SELECT GET_LOCK('orlo_hold', 0)", "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES (1)"},
         {"DO RELEASE_LOCK('orlo_hold')", "DELETE FROM ORLO_DB.TrainInfo"},
         "SELECT GET_LOCK('orlo_hold', 120) FROM ORLO_DB.TrainInfo",
         statementLimit,
         limitCode},
        // MySQL limits a SELECT only: the client gives up on the write first and cannot tell
        // whether it was applied (the server may end it on seeing the client gone, or not).
        {"named lock in a trigger",
         {"SELECT GET_LOCK('orlo_hold', 0)",
          "CREATE TRIGGER ORLO_DB.hold_entry BEFORE INSERT ON ORLO_DB.SystemConfig FOR EACH ROW "
          "DO GET_LOCK('orlo_hold', 120)"},
         {"DO RELEASE_LOCK('orlo_hold')", "DROP TRIGGER ORLO_DB.hold_entry"},
         "INSERT INTO ORLO_DB.SystemConfig(configId) VALUES('1')",
         orlo::test::onMariaDB()
             ? statementLimit
             : "no answer from the server within the read timeout of 2 s; the statement may have been applied",
         orlo::test::onMariaDB() ? limitCode : 2013u},
    };
    toolkit::SqlConnectionOptions options;
    // Two seconds keep the test short, and the server's own limit has to fall below that to be
    // seen first.
    options.connectTimeout = options.readTimeout = options.writeTimeout = 2;
    const std::string socket = orlo::test::serverSocket(), user = orlo::test::serverUser();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Row locks and named locks belong to a session and never block their owner, so holder and
        // waiter must be separate connections. Both are made anew for each case, so a session
        // broken by one case does not reach the next.
        toolkit::SqlConnection holder("localhost", 0, "", user, "", "utf8mb4", socket);
        toolkit::SqlConnection conn(options, "localhost", 0, "", user, "", "utf8mb4", socket);
        int64_t rowId = 0;
        Rows rows;
        for (const std::string &sql : c.hold) {
            holder.query(rowId, rows, sql);
        }
        EXPECT_THAT([&] { conn.query(rowId, rows, c.sql); }, orlo::test::throwsSql(c.message, c.sql, c.code));
        // Ended before the lock goes, by its limit or by the server seeing its client gone.
        orlo::test::Session watcher;
        // The watcher's own statement is in the process list too, but it begins with SELECT COUNT
        // and so matches neither pattern. The release below must not come before this: a statement
        // still waiting would then get its lock and could go through.
        EXPECT_EQ(Rows{{"0"}}, watcher.until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                             "'INSERT INTO ORLO_DB.SystemConfig%' OR INFO LIKE 'SELECT GET_LOCK(%'",
                                             {{"0"}}));
        // Besides letting go of the lock this removes the helper row or trigger, so that the next
        // case starts without them.
        for (const std::string &sql : c.release) {
            holder.query(rowId, rows, sql);
        }
        // The connection works again, and a statement the server ended left nothing behind.
        // One the client gave up on may have been applied, as its text says.
        conn.check();
        conn.query(rowId, rows, "SELECT COUNT(*) FROM ORLO_DB.SystemConfig");
        // After the client's own timeout either outcome is correct, so no row and one row are both
        // accepted and a row that did get in is removed.
        if (c.code == 2013u) {
            EXPECT_THAT(rows, ::testing::AnyOf(Rows{{"0"}}, Rows{{"1"}}));
            conn.query(rowId, rows, "DELETE FROM ORLO_DB.SystemConfig");
        } else {
            EXPECT_EQ(Rows{{"0"}}, rows);
        }
    }
}

TEST_F(SqlLayerTest, MarksAreFilledInOrderAndValuesNeverBecomeMarks) {
    struct Case {
        const char *name;
        const char *sql;
        std::vector<std::string> values;
        std::vector<std::string> expected;
        std::string statement;
    };
    // Filling goes on behind each inserted value: with "a?b" in the first mark, the next value
    // goes to the second mark and not to the question mark just inserted. Too few values leave the
    // remaining marks as plain question marks, and too many are ignored without an error.
    const Case cases[] = {
        {"mark inside a value",
         "SELECT '?', '?', '?'",
         {"a?b", "'?'", "c"},
         {"a?b", "'?'", "c"},
         "SELECT 'a?b', '\\'?\\'', 'c'"},
        {"leftover marks stay", "SELECT '?', '?'", {"x"}, {"x", "?"}, "SELECT 'x', '?'"},
        {"extra values dropped", "SELECT '?'", {"a", "b"}, {"a"}, "SELECT 'a'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Opened just before the statement, as the log is expected to hold this one statement and
        // nothing else.
        orlo::test::GeneralLog log;
        Rows rows;
        SqlWriter writer(c.sql);
        for (const std::string &v : c.values) {
            writer << v;
        }
        writer << rows;
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ(c.expected, rows[0]);
        // The returned rows cannot show how a value was escaped, so the text the server received
        // is checked as well.
        EXPECT_EQ(std::vector<std::string>{c.statement}, log.statements());
    }
}

TEST_F(SqlLayerTest, IntegersAreSentAsPlainDecimal) {
    orlo::test::GeneralLog log;
    Rows rows;
    SqlWriter writer("SELECT '?', '?', '?', '?'");
    // The smallest 32-bit value is written as a difference because 2147483648 does not fit an int,
    // so its negation would have a wider type and choose another overload. The last number needs
    // more than 32 bits and must not be shortened.
    writer << -42 << 0 << int32_t(-2147483647 - 1) << int64_t(1234567890123);
    writer << rows;
    EXPECT_EQ((std::vector<std::string>{"-42", "0", "-2147483648", "1234567890123"}), rows.at(0));
    EXPECT_EQ(std::vector<std::string>{"SELECT '-42', '0', '-2147483648', '1234567890123'"}, log.statements());
}

TEST_F(SqlLayerTest, RowsHoldExactlyTheLastStatementsResult) {
    // Starts with a row that no statement returns, to show that a result replaces the rows and is
    // not added to them.
    Rows rows{{"stale"}};
    SqlWriter("SELECT 1 UNION ALL SELECT NULL") << rows;
    // SQL NULL arrives as an empty string, so a caller cannot tell it from an empty text by the
    // cell alone.
    EXPECT_EQ((Rows{{"1"}, {""}}), rows);

    SqlWriter insert("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')");
    insert << 7;
    // A statement without a result set still empties the rows, so a caller cannot mistake the
    // previous result for its own. The value returned is the number of affected rows.
    EXPECT_EQ(1, insert << rows);
    EXPECT_TRUE(rows.empty());

    SqlWriter("SELECT carId FROM ORLO_DB.TrainInfo WHERE carId=8") << rows;
    EXPECT_TRUE(rows.empty());
}

TEST_F(SqlLayerTest, InsertReportsRowIdAndAffectedRows) {
    Rows rows;
    SqlWriter insert("INSERT INTO ORLO_DB.PeakValleyConfig(remark) VALUES('a'),('b')");
    EXPECT_EQ(2, insert << rows);
    EXPECT_EQ(2, insert.getAffectedRows());
    // For an INSERT of several rows the server reports the id of the first one: the two rows get
    // ids 1 and 2, and 1 comes back.
    EXPECT_EQ(1, insert.getRowID());
}

TEST_F(SqlLayerTest, RejectedStatementThrowsServerTextAndKeepsRows) {
    // A failure leaves the caller's rows as they were, unlike a success, which replaces them.
    Rows rows{{"kept"}};
    const char *sql = "SELECT * FROM ORLO_DB.NoSuchTable WHERE x='?'";
    EXPECT_THAT(
        [&] {
            // The exception carries the statement as it was sent, with the value filled in and its
            // quote escaped, not the text with the mark.
            SqlWriter writer(sql);
            writer << "it's";
            writer << rows;
        },
        orlo::test::throwsSql("Table 'ORLO_DB.NoSuchTable' doesn't exist",
                              "SELECT * FROM ORLO_DB.NoSuchTable WHERE x='it\\'s'", 1146u));
    EXPECT_EQ(Rows{{"kept"}}, rows);
    // The failed connection was dropped; the next statement gets a working one.
    EXPECT_EQ(Rows{{"1"}}, orlo::test::query("SELECT 1"));
}

// The server's error number tells refusals apart without reading their texts.
TEST_F(SqlLayerTest, RefusedStatementCarriesTheServersErrorNumber) {
    Rows first;
    // Puts key 5 in place for the duplicate case to run into. The syntax error uses the same key
    // but is refused while parsing, before any key is looked at.
    SqlWriter("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('5')") << first;
    struct Case {
        const char *name;
        const char *sql;
        unsigned int code;
        std::string message;
    };
    // The syntax error is reported near an empty text because the statement simply ends where the
    // closing parenthesis is expected. The duplicate-key texts differ in that MySQL puts the table
    // name before the key name.
    const Case cases[] = {
        {"duplicate key", "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('5')", 1062u,
         orlo::test::byServer("Duplicate entry '5' for key 'PRIMARY'",
                              "Duplicate entry '5' for key 'TrainInfo.PRIMARY'")},
        {"syntax error", "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('5'", 1064u,
         "You have an error in your SQL syntax; check the manual that corresponds to your " +
             orlo::test::byServer("MariaDB", "MySQL") +
             " server version for the right syntax to use near '' at line 1"},
        {"unknown column", "SELECT nothing FROM ORLO_DB.TrainInfo", 1054u,
         orlo::test::byServer("Unknown column 'nothing' in 'SELECT'", "Unknown column 'nothing' in 'field list'")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(
            [&] {
                Rows rows;
                SqlWriter(c.sql) << rows;
            },
            orlo::test::throwsSql(c.message, c.sql, c.code));
    }
}

TEST_F(SqlLayerTest, TrailingBlanksReachTheServer) {
    // The general log drops trailing blanks; a failing statement shows the whole text.
    EXPECT_THAT(
        [] {
            // The missing table is deliberate: it makes the statement fail, and the exception then
            // gives the full text back, including the two blanks at its end.
            SqlWriter writer("SELECT '?' FROM ORLO_DB.NoSuchTable  ");
            writer << 1;
            Rows rows;
            writer << rows;
        },
        Throws<SqlException>(Property(&SqlException::getSql, "SELECT '1' FROM ORLO_DB.NoSuchTable  ")));
}

TEST_F(SqlLayerTest, WithoutThrowAbleAFailureReturnsMinusOne) {
    Rows rows;
    // With false as the second argument the failure is returned and not thrown. As -1 it stays
    // distinct from 0, which a valid statement that affects no rows can return.
    SqlWriter writer("SELECT * FROM ORLO_DB.NoSuchTable", false);
    EXPECT_EQ(-1, writer << rows);
}

TEST_F(SqlLayerTest, KilledConnectionIsReplacedByTheNextStatement) {
    auto &pool = toolkit::SqlPool::Instance();
    // With a single connection in the pool, both id queries would use the same session if nothing
    // had happened to it. In a larger pool the second could simply take another one, and a new id
    // would prove nothing.
    pool.setSize(1);
    std::string id = orlo::test::query("SELECT CONNECTION_ID()").at(0).at(0);
    // The KILL comes from a connection outside the pool, as the only one inside is its target.
    toolkit::SqlConnection killer("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4",
                                  orlo::test::serverSocket());
    int64_t rowId = 0;
    Rows ignored;
    killer.query(rowId, ignored, "KILL " + id);

    std::string next = orlo::test::query("SELECT CONNECTION_ID()").at(0).at(0);
    EXPECT_NE(id, next);
    EXPECT_EQ(Rows{{"1"}}, orlo::test::query("SELECT 1"));
    // The pool is one shared instance, so the size set here stays in force for the tests that
    // follow.
    pool.setSize(8);
}

// On a pool of one, the connection of the next statement tells whether the last one went
// back: a connection whose statement failed may hold a broken or half-read session.
TEST_F(SqlLayerTest, OnlyAConnectionWhoseStatementSucceededGoesBackToThePool) {
    struct Case {
        const char *name;
        const char *sql;
        bool throwAble;
        bool sameConnection;
    };
    // Whether a failure is thrown or returned must make no difference to the connection's fate, so
    // both kinds appear in both modes. The last INSERT collides with itself by giving key 5 twice
    // and needs no earlier row.
    const Case cases[] = {
        {"succeeded", "SELECT 1", true, true},
        {"succeeded, failures returned", "SELECT 1", false, true},
        {"failed and threw", "SELECT * FROM ORLO_DB.NoSuchTable", true, false},
        {"failed and returned -1", "SELECT * FROM ORLO_DB.NoSuchTable", false, false},
        {"refused by a key", "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('5'),('5')", true, false},
    };
    auto &pool = toolkit::SqlPool::Instance();
    pool.setSize(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = orlo::test::query("SELECT CONNECTION_ID()").at(0).at(0);
        Rows rows;
        SqlWriter writer(c.sql, c.throwAble);
        if (c.sameConnection) {
            // The comma expression runs the statement first and then yields the rows it filled, so
            // both fit into one comparison.
            EXPECT_EQ(Rows{{"1"}}, (writer << rows, rows));
        } else if (c.throwAble) {
            EXPECT_THROW(writer << rows, SqlException);
        } else {
            EXPECT_EQ(-1, writer << rows);
        }
        // The same id means the connection was put back and taken again; a different one means it
        // was dropped and a new one was made.
        const std::string after = orlo::test::query("SELECT CONNECTION_ID()").at(0).at(0);
        if (c.sameConnection) {
            EXPECT_EQ(before, after);
        } else {
            EXPECT_NE(before, after);
        }
    }
    pool.setSize(8);
}

// The replies' UTF-8 text passes utf8mb4 unchanged and no other set: latin1 and gbk store it
// garbled, utf8mb3 has no room for a 4-byte character. Any other set is refused before
// the server hears of the connection, by the constructor and by the pool's first statement.
TEST_F(SqlLayerTest, ConnectionsSpeakUtf8mb4AndNoOtherSet) {
    EXPECT_EQ(Rows{{"utf8mb4"}}, orlo::test::query("SELECT @@character_set_client"));
    EXPECT_EQ(Rows{{"utf8mb4"}}, orlo::test::query("SELECT @@character_set_connection"));
    {
        toolkit::SqlConnection connection("localhost", 0, "", orlo::test::serverUser(), "", "UTF8MB4",
                                          orlo::test::serverSocket());
        int64_t id = 0;
        Rows rows;
        connection.query(id, rows, "SELECT @@character_set_client, @@character_set_connection");
        EXPECT_EQ((Rows{{"utf8mb4", "utf8mb4"}}), rows);
    }
    orlo::test::Session counter;
    const auto connections = [&counter] { return counter.run("SHOW GLOBAL STATUS LIKE 'Connections'").at(0).at(1); };
    for (const char *set : {"utf8", "utf8mb3", "latin1", "gbk", "binary", "utf8mb4 ", "nonsense", ""}) {
        SCOPED_TRACE(set);
        const std::string before = connections();
        const std::string refusal = std::string("the character set ") + set +
                                    " cannot carry every UTF-8 text unchanged; the connection needs utf8mb4";
        EXPECT_THAT(
            [&] {
                toolkit::SqlConnection connection("localhost", 0, "", orlo::test::serverUser(), "", set,
                                                  orlo::test::serverSocket());
            },
            orlo::test::throwsSql(refusal, "", 0u));
        toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", orlo::test::serverUser(), "", set,
                                          orlo::test::serverSocket());
        SqlWriter writer("INSERT INTO ORLO_DB.TrainInfo(carId, carName) VALUES('1', '?')", true);
        writer << "\xe5\xaf\x86\xe7\xa0\x81 \xc3\x84";
        Rows rows;
        EXPECT_THAT([&] { writer << rows; }, orlo::test::throwsSql(refusal, "", 0u));
        EXPECT_EQ(before, connections());
    }
    toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", orlo::test::serverUser(), "", "utf8mb4",
                                      orlo::test::serverSocket());
    EXPECT_EQ(Rows{}, orlo::test::query("SELECT carId FROM ORLO_DB.TrainInfo"));
}

// An option file's default-character-set never replaces the one asked for, neither when
// connecting nor after the server dropped the connection.
TEST_F(SqlLayerTest, AnOptionFilesCharacterSetDoesNotWin) {
    const std::string file = orlo::test::scratchPath("orlo-charset.cnf");
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete on disk before the connection below reads it.
    std::ofstream(file) << "[client]\ndefault-character-set=latin1\n";
    toolkit::SqlConnectionOptions options;
    // The setting stands under [client], a group the client library reads in addition to the one
    // named here, so it takes effect although the file has no orlo-test section.
    options.optionGroup = "orlo-test";
    options.optionFile = file;
    toolkit::SqlConnection connection(options, "localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4",
                                      orlo::test::serverSocket());
    int64_t id = 0;
    toolkit::SqlConnection::Rows rows;
    // check() goes first so that a connection the server has dropped can be made again before the
    // query. The same function thus serves for the first session and for the one after the KILL.
    const auto characterSet = [&] {
        connection.check();
        connection.query(id, rows, "SELECT @@character_set_client, @@character_set_connection");
        return rows;
    };
    EXPECT_EQ((Rows{{"utf8mb4", "utf8mb4"}}), characterSet());
    // characterSet() fills the same `rows`, so the session's id is fetched only now. The KILL is
    // sent through the pool, on a different session from the one it ends.
    connection.query(id, rows, "SELECT CONNECTION_ID()");
    orlo::test::query("KILL " + rows.at(0).at(0));
    EXPECT_EQ((Rows{{"utf8mb4", "utf8mb4"}}), characterSet());
    std::remove(file.c_str());
}

} // namespace
