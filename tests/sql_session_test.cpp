// Values are escaped for the session that runs the statement, whatever happened to the
// pool between binding and running: a reconnect into another sql_mode, a second Init with
// another character set, a server that gives the session another character set than the
// client asked for, a session lost between composing and sending. Each on a server of its
// own, since they change server settings.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NettyHttpDeviceConfig.h"
#include "PrivateServer.h"
#include "Program.h"
#include "Server.h"
#include "SqlTesting.h"
#include "TestDatabase.h"
#include "Util/SqlPool.h"

using orlo::test::hex;
using orlo::test::query;
using orlo::test::Rows;
using toolkit::SqlException;
using toolkit::SqlWriter;

namespace {

const char kRows[] = "SELECT dv_Id, CarId, Uri, PId, label, IP, addTime, updateTime, Del, Num, Play, "
                     "HEX(RecognitionRange) FROM ORLO_DB.DataSources ORDER BY dv_Id";

void insertDevices567() {
    query("INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, Uri, PId, label, IP, addTime, updateTime, Del, Num, Play, "
          "RecognitionRange) VALUES (5, 1, 'rtsp://five', 'p5', 'five', '10.0.0.5', 'a5', 'u5', 0, 3, 1, 'five'), "
          "(6, 1, 'rtsp://six', 'p6', 'six', '10.0.0.6', 'a6', 'u6', 0, 3, 1, 'six'), "
          "(7, 2, 'rtsp://seven', 'p7', 'seven', '10.0.0.7', 'a7', 'u7', 1, 3, 1, 'seven')");
}

// The three rows as inserted, but device 5 with `play` and `range`.
Rows devices567With(const std::string &play, const std::string &range) {
    return {{"5", "1", "rtsp://five", "p5", "five", "10.0.0.5", "a5", "u5", "0", "3", play, hex(range)},
            {"6", "1", "rtsp://six", "p6", "six", "10.0.0.6", "a6", "u6", "0", "3", "1", hex("six")},
            {"7", "2", "rtsp://seven", "p7", "seven", "10.0.0.7", "a7", "u7", "1", "3", "1", hex("seven")}};
}

int64_t run(toolkit::SqlConnection &conn, const std::string &sql, Rows &rows) {
    int64_t rowId = 0;
    return conn.query(rowId, rows, sql);
}

// The pool's only connection is killed (as wait_timeout or a restart would end it) after the
// server switched to NO_BACKSLASH_ESCAPES: the statement runs on the new session, and the
// quote in the value must be escaped as that session reads it.
TEST(SessionEscaping, ValueStaysAValueAfterAReconnectIntoNoBackslashEscapes) {
    orlo::test::PrivateServer server;
    server.initPool();
    toolkit::SqlPool::Instance().setSize(1);
    insertDevices567();
    query("SET GLOBAL sql_mode='STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES'");
    const std::string id = query("SELECT CONNECTION_ID()").at(0).at(0);

    toolkit::SqlConnection killer("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", server.socket());
    Rows rows;
    run(killer, "KILL " + id, rows);
    for (int i = 0; i < 500; ++i) {
        run(killer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id, rows);
        if (rows.at(0).at(0) == "0") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Rows{{"0"}}, rows) << "the pool's connection is still there";

    orlo::test::GeneralLog log(server.generalLog(), server.socket());
    NettyHttpDeviceConfig device;
    device.attr1 = "' , Play=9 -- ";
    device.dvId = 5;
    EXPECT_TRUE(device.NettyClientDataSync());

    const std::vector<std::string> statements = log.statements();
    // The new session is set up before the update; a store on a session already made sends
    // its own statement only.
    const std::string update = "UPDATE ORLO_DB.DataSources SET RecognitionRange = ''' , Play=9 -- ', "
                               "Play='0' WHERE dv_Id='5'";
    const std::string settings = "innodb_lock_wait_timeout=14, lock_wait_timeout=14, sql_mode=CONCAT(@@sql_mode, "
                                 "',STRICT_ALL_TABLES'), autocommit=1";
    EXPECT_EQ((std::vector<std::string>{
                  "SELECT @@version, 0 /*M!+1*/, 0 /*!80013+1*/, 0 /*M!101100+1*/", "SET NAMES utf8mb4",
                  orlo::test::byServer("SET SESSION max_statement_time=15, idle_transaction_timeout=22, " + settings,
                                       "SET SESSION max_execution_time=15000, " + settings),
                  "SELECT @@character_set_client, @@character_set_connection, @@sql_mode", update}),
              statements);
    EXPECT_EQ(devices567With("0", "' , Play=9 -- "), query(kRows));
    orlo::test::GeneralLog again(server.generalLog(), server.socket());
    EXPECT_TRUE(device.NettyClientDataSync());
    EXPECT_EQ(std::vector<std::string>{update}, again.statements());
    toolkit::SqlPool::Instance().setSize(8);
}

// A character set whose second bytes include the backslash, and a character whose UTF-8
// bytes end in a lead byte of that set: escaped for utf8mb4 but read in the other set, the
// added backslash joins that byte and the quote after it ends the literal.
struct DoubleByteSet {
    const char *name;
    const char *collation;
    std::string value;
};
const DoubleByteSet kDoubleByteSets[] = {
    {"gbk", "gbk_chinese_ci", "丁' , Play=9 -- "},
    {"big5", "big5_chinese_ci", "中' , Play=9 -- "},
    {"sjis", "sjis_japanese_ci", "丁' , Play=9 -- "},
    {"cp932", "cp932_japanese_ci", "丁' , Play=9 -- "},
};

// Stores `value` as device 5's range through the pool: the reply is stored byte for byte and
// nothing else changes, or it is refused with nothing changed.
void storeRangeOfDevice5(const std::string &value) {
    insertDevices567();
    NettyHttpDeviceConfig device;
    device.attr1 = value;
    device.dvId = 5;
    bool stored = false;
    try {
        stored = device.NettyClientDataSync();
    } catch (const SqlException &e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("but values are escaped for utf8mb4"));
        EXPECT_EQ(SqlException::Kind::SetUp, e.kind());
    }
    EXPECT_EQ(stored ? devices567With("0", value) : devices567With("1", "five"), query(kRows));
    query("TRUNCATE TABLE ORLO_DB.DataSources");
}

// The server ignores the character set of the handshake and starts every session in its own.
TEST(SessionCharacterSet, AServerThatIgnoresTheHandshakesSetStoresTheValueAsSent) {
    orlo::test::initPool();
    if (!orlo::test::onMariaDB()) {
        GTEST_SKIP() << "MySQL: its server has no --skip-character-set-client-handshake since 8.0";
    }
    for (const DoubleByteSet &set : kDoubleByteSets) {
        SCOPED_TRACE(set.name);
        orlo::test::PrivateServer server({"--skip-character-set-client-handshake",
                                          std::string("--character-set-server=") + set.name,
                                          std::string("--collation-server=") + set.collation});
        server.initPool();
        storeRangeOfDevice5(set.value);
        EXPECT_EQ((Rows{{"utf8mb4", "utf8mb4"}}), query("SELECT @@character_set_client, @@character_set_connection"));
    }
}

// The server changes the session's set after the handshake, and does not tell the client
// (no session tracking): by init_connect for an account without SUPER, or by the client's
// own option file.
TEST(SessionCharacterSet, ASetChangedAfterTheHandshakeIsSetAgainBeforeAValueIsEscaped) {
    orlo::test::PrivateServer server({"--session-track-system-variables="});
    server.initPool();
    const std::string password = "Plain-for-orlo-5120";
    query("CREATE USER 'orlo_plain'@'localhost' IDENTIFIED BY '" + password + "'");
    query("GRANT ALL ON ORLO_DB.* TO 'orlo_plain'@'localhost'");
    const std::string file = orlo::test::scratchPath("orlo-init-command.cnf");
    auto &pool = toolkit::SqlPool::Instance();
    const toolkit::SqlConnectionOptions defaults = pool.options();
    for (const DoubleByteSet &set : kDoubleByteSets) {
        SCOPED_TRACE(set.name);
        {
            SCOPED_TRACE("init_connect");
            server.initPool();
            query(std::string("SET GLOBAL init_connect='SET NAMES ") + set.name + "'");
            pool.Init("localhost", 0, "ORLO_DB", "orlo_plain", password, "utf8mb4", server.socket());
            storeRangeOfDevice5(set.value);
            server.initPool();
            query("SET GLOBAL init_connect=''");
        }
        {
            SCOPED_TRACE("init-command of an option file");
            std::ofstream(file) << "[orlo-test]\ninit-command=SET NAMES " << set.name << "\n";
            toolkit::SqlConnectionOptions options = defaults;
            options.optionGroup = "orlo-test";
            options.optionFile = file;
            pool.setOptions(options);
            server.initPool();
            pool.setOptions(defaults);
            storeRangeOfDevice5(set.value);
        }
    }
    std::remove(file.c_str());
}

// The server reads statements in another set than the client escapes for, or without
// strict mode, with the session changed at a fixed point of its set-up: nothing is composed
// or sent, and the exception names both sets, or the mode.
TEST(SessionCharacterSet, ASessionThatReadsAnotherSetRunsNothing) {
    struct Case {
        const char *name;
        const char *change;
        std::string message;
    };
    const std::string notStrict = "\" lacks STRICT_ALL_TABLES: a value too long for its column would be cut";
    const Case cases[] = {
        {"sql_mode empty", "SET sql_mode=''", "the session's sql_mode \"" + notStrict},
        {"NO_BACKSLASH_ESCAPES alone", "SET sql_mode='NO_BACKSLASH_ESCAPES'",
         "the session's sql_mode \"NO_BACKSLASH_ESCAPES" + notStrict},
        {"STRICT_TRANS_TABLES alone", "SET sql_mode='STRICT_TRANS_TABLES'",
         "the session's sql_mode \"STRICT_TRANS_TABLES" + notStrict},
        {"client", "SET character_set_client=gbk",
         "the session reads statements as character_set_client gbk, character_set_connection utf8mb4, but values "
         "are escaped for utf8mb4 (the client now for gbk)"},
        {"connection", "SET character_set_connection=big5",
         "the session reads statements as character_set_client utf8mb4, character_set_connection big5, but values "
         "are escaped for utf8mb4"},
    };
    struct NoHook {
        ~NoHook() { toolkit::testing::setSessionSetUpHook({}); }
    } noHook;
    orlo::test::PrivateServer server;
    server.initPool();
    insertDevices567();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        toolkit::testing::setSessionSetUpHook([&c](toolkit::SqlConnection &conn) {
            Rows rows;
            run(conn, c.change, rows);
        });
        server.initPool(); // the next statement needs a new session
        orlo::test::GeneralLog log(server.generalLog(), server.socket());
        NettyHttpDeviceConfig device;
        device.attr1 = "丁' , Play=9 -- ";
        device.dvId = 5;
        EXPECT_THAT([&] { device.NettyClientDataSync(); },
                    orlo::test::throwsSql(c.message,
                                          "SELECT @@character_set_client, @@character_set_connection, @@sql_mode", 0u));
        // Reading the log opens a session too.
        toolkit::testing::setSessionSetUpHook({});
        for (const std::string &statement : log.statements()) {
            EXPECT_EQ(std::string::npos, statement.find("UPDATE ")) << statement;
        }
        EXPECT_EQ(devices567With("1", "five"), query(kRows));
    }
}

// Ends `conn`'s session from another one, as wait_timeout or a restart would, and waits
// until the server has let it go.
void endSessionOf(toolkit::SqlConnection &conn) {
    Rows rows;
    run(conn, "SELECT CONNECTION_ID()", rows);
    const std::string id = rows.at(0).at(0);
    orlo::test::Session watcher;
    watcher.run("KILL " + id);
    ASSERT_EQ(Rows{{"0"}},
              watcher.until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id, {{"0"}}));
}

// A session whose set-up failed is never used: the check after it makes a new one instead of
// finding the failed one alive, which reads statements in another character set.
TEST(SessionCharacterSet, ASessionWhoseSetUpFailedIsClosed) {
    struct NoHook {
        ~NoHook() { toolkit::testing::setSessionSetUpHook({}); }
    } noHook;
    orlo::test::initPool();
    toolkit::SqlConnection conn("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4",
                                orlo::test::serverSocket());
    ASSERT_NO_FATAL_FAILURE(endSessionOf(conn));
    Rows rows;

    toolkit::testing::setSessionSetUpHook([](toolkit::SqlConnection &c) {
        Rows ignored;
        run(c, "SET character_set_connection=big5", ignored);
    });
    EXPECT_THAT([&] { conn.check(); },
                orlo::test::throwsSql("the session reads statements as character_set_client utf8mb4, "
                                      "character_set_connection big5, but values are escaped for utf8mb4",
                                      "SELECT @@character_set_client, @@character_set_connection, @@sql_mode", 0u));
    toolkit::testing::setSessionSetUpHook({});
    conn.check();
    run(conn, "SELECT @@character_set_connection", rows);
    EXPECT_EQ(Rows{{"utf8mb4"}}, rows);
}

// The session's settings are the layer's whatever the option files and the server's
// init_connect say: autocommit on, the client never reconnecting by itself, the limits.
class SessionSettings : public orlo::test::DatabaseTest {
protected:
    static toolkit::SqlConnectionOptions fromFile(const std::string &text) {
        const std::string file = orlo::test::scratchPath("orlo-session-settings.cnf");
        std::ofstream(file) << "[orlo-test]\n" << text;
        toolkit::SqlConnectionOptions options;
        options.optionGroup = "orlo-test";
        options.optionFile = file;
        return options;
    }
};

// With reconnect=1 the client library would replace a lost session inside the next call, by
// one without the layer's settings, and send the statement again there.
TEST_F(SessionSettings, AnOptionFilesReconnectNeverReplacesALostSession) {
    toolkit::SqlConnection conn(fromFile("reconnect=1\n"), "localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4",
                                orlo::test::serverSocket());
    ASSERT_NO_FATAL_FAILURE(endSessionOf(conn));

    Rows rows;
    const std::string insert = "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES (7)";
    int64_t rowId = 0;
    EXPECT_THROW(conn.query(rowId, rows, insert), SqlException);
    EXPECT_EQ(Rows{}, orlo::test::Session().run("SELECT carId FROM ORLO_DB.TrainInfo"));

    conn.check();
    run(conn, "SELECT @@autocommit, @@innodb_lock_wait_timeout, @@lock_wait_timeout", rows);
    EXPECT_EQ((Rows{{"1", "14", "14"}}), rows);
}

// A session that starts with autocommit off would keep every statement in a transaction
// that nobody commits: "stored", and nothing in the tables.
TEST_F(SessionSettings, ASessionThatStartsWithAutocommitOffCommitsEachStatement) {
    orlo::test::PrivateServer server;
    server.initPool();
    const std::string password = "Plain-for-orlo-5121";
    query("CREATE USER 'orlo_plain'@'localhost' IDENTIFIED BY '" + password + "'");
    query("GRANT ALL ON ORLO_DB.* TO 'orlo_plain'@'localhost'");
    struct Case {
        const char *name;
        const char *initConnect;
        toolkit::SqlConnectionOptions options;
    };
    const Case cases[] = {
        {"init_connect of the server", "SET autocommit=0", {}},
        {"init-command of an option file", "", fromFile("init-command=SET autocommit=0\n")},
    };
    auto &pool = toolkit::SqlPool::Instance();
    const toolkit::SqlConnectionOptions defaults = pool.options();
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.initPool();
        query(std::string("SET GLOBAL init_connect='") + c.initConnect + "'");
        pool.setOptions(c.options);
        pool.Init("localhost", 0, "ORLO_DB", "orlo_plain", password, "utf8mb4", server.socket());
        pool.setOptions(defaults);
        EXPECT_EQ(Rows{{"1"}}, query("SELECT @@autocommit"));
        SqlWriter insert("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')");
        insert << ++id;
        Rows ignored;
        insert << ignored;
        orlo::test::Session other(server.socket());
        EXPECT_EQ(Rows{{std::to_string(id)}},
                  other.run("SELECT carId FROM ORLO_DB.TrainInfo WHERE carId = " + std::to_string(id)));
    }
    server.initPool();
    query("SET GLOBAL init_connect=''");
}

// A server older than the oldest supported one is refused at connect, by name.
TEST(SessionServer, AnOlderServerIsRefusedNamingTheVersionItNeeds) {
    orlo::test::initPool();
    if (!orlo::test::onMariaDB()) {
        GTEST_SKIP() << "MySQL: its server cannot present another version in the handshake";
    }
    orlo::test::PrivateServer server({"--version=10.6.18-MariaDB"});
    EXPECT_THAT(
        [&] {
            toolkit::SqlConnection conn("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", server.socket());
        },
        ::testing::Throws<SqlException>(::testing::AllOf(
            ::testing::Property(&SqlException::what,
                                ::testing::StrEq("the server is MariaDB 10.6.18; this program needs MariaDB 10.11 "
                                                 "or later")),
            ::testing::Property(&SqlException::getCall, "mysql_real_connect"),
            ::testing::Property(&SqlException::kind, SqlException::Kind::NoServer))));
}

// The server's version text against its flavour's minimum, exactly at it and one below; a
// text that names no whole release of the flavour leaves it to the server's own account.
TEST(SessionServer, TheVersionRuleTakesTheMinimumAndNothingBelow) {
    struct Case {
        const char *text;
        bool mariadb, atLeastMinimum; // as the server answers
        unsigned long version;        // 0: refused
        std::string refusal;
    };
    const std::string mariadbNeeds = "; this program needs MariaDB 10.11 or later";
    const std::string mysqlNeeds = "; this program needs MySQL 8.0.13 or later";
    const Case cases[] = {
        {"10.11.0-MariaDB", true, true, 101100, ""},
        {"10.10.99-MariaDB", true, true, 0, "the server is MariaDB 10.10.99" + mariadbNeeds},
        {"10.6.18-MariaDB", true, true, 0, "the server is MariaDB 10.6.18" + mariadbNeeds},
        {"5.5.5-10.11.6-MariaDB-0+deb12u1", true, true, 101106, ""},
        {"11.8.9-MariaDB-0+deb13u1 from Debian-log", true, true, 110809, ""},
        {"8.0.13", false, true, 80013, ""},
        {"8.0.12", false, true, 0, "the server is MySQL 8.0.12" + mysqlNeeds},
        {"9.7.4-2", false, true, 90704, ""},
        {"8.0.30", false, false, 0,
         "the server is MySQL older than 8.0.13 by its own account (its version text: 8.0.30)" + mysqlNeeds},
        // A MariaDB started with --version, or behind a proxy that rewrites the greeting.
        {"8.0.36-fake", true, true, 0, ""},
        {"8.0.36-fake", true, false, 0,
         "the server is MariaDB older than 10.11 by its own account (its version text: 8.0.36-fake)" + mariadbNeeds},
        // Aurora names its own release where MySQL's patch release stands.
        {"8.0.mysql_aurora.3.05.2", false, true, 0, ""},
        {"8.0.mysql_aurora.3.05.2", false, false, 0,
         "the server is MySQL older than 8.0.13 by its own account (its version text: 8.0.mysql_aurora.3.05.2)" +
             mysqlNeeds},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.mariadb ? " from MariaDB" : " from MySQL"));
        toolkit::detail::ServerAnswer answer;
        answer.versionText = c.text;
        answer.mariadb = c.mariadb;
        answer.atLeastMinimum = c.atLeastMinimum;
        if (c.refusal.empty()) {
            const toolkit::detail::Server server = toolkit::detail::identify(answer);
            EXPECT_STREQ(c.mariadb ? "MariaDB" : "MySQL", server.flavour->name);
            EXPECT_EQ(c.version, server.version);
        } else {
            EXPECT_THAT([&] { toolkit::detail::identify(answer); }, orlo::test::throwsSql(c.refusal, "", 0u));
        }
    }
}

// A MariaDB that announces a MySQL version is MariaDB all the same: its sessions get
// MariaDB's settings, and a store goes through.
TEST(SessionServer, AMariaDBThatAnnouncesAMySQLVersionIsTakenForMariaDB) {
    orlo::test::initPool();
    if (!orlo::test::onMariaDB()) {
        GTEST_SKIP() << "MySQL: its server cannot present another version in the handshake";
    }
    orlo::test::PrivateServer server({"--version=8.0.36-fake"});
    server.initPool();
    EXPECT_EQ((Rows{{"8.0.36-fake"}}), query("SELECT @@version"));
    toolkit::SqlConnection conn("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", server.socket());
    EXPECT_STREQ("MariaDB", conn.server().flavour->name);
    Rows rows;
    run(conn, "SELECT @@max_statement_time, @@idle_transaction_timeout", rows);
    EXPECT_EQ((Rows{{"15.000000", "22"}}), rows);
    insertDevices567();
    NettyHttpDeviceConfig device;
    device.attr1 = "range";
    device.dvId = 5;
    EXPECT_TRUE(device.NettyClientDataSync());
    EXPECT_EQ(devices567With("0", "range"), query(kRows));
}

// The session ends after the statement was composed and before it is sent, and the server
// meanwhile reads backslashes as plain characters: the text made for the old session must
// fail, not run on a new one.
TEST(SessionLoss, AStatementComposedForASessionThatEndedIsNeverSentOnANewOne) {
    orlo::test::PrivateServer server;
    server.initPool();
    insertDevices567();
    toolkit::SqlConnection conn("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", server.socket());
    Rows rows;
    run(conn, "SELECT CONNECTION_ID()", rows);
    const std::string id = rows.at(0).at(0);
    conn.check();
    toolkit::SqlStatement update("UPDATE ORLO_DB.DataSources SET RecognitionRange = '?', Play='?' WHERE dv_Id='?'");
    update.bind(toolkit::SqlStatement::Kind::Text, "\\' , Play=9 -- ");
    update.bind(toolkit::SqlStatement::Kind::Integer, "0");
    update.bind(toolkit::SqlStatement::Kind::Integer, "5");
    const std::string text = conn.compose(update);
    EXPECT_EQ("UPDATE ORLO_DB.DataSources SET RecognitionRange = '\\\\\\' , Play=9 -- ', Play='0' WHERE dv_Id='5'",
              text);

    query("SET GLOBAL sql_mode='STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES'");
    query("KILL " + id);
    const std::string gone = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id;
    for (int i = 0; i < 500 && query(gone) != Rows{{"0"}}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Rows{{"0"}}, query(gone));

    orlo::test::GeneralLog log(server.generalLog(), server.socket());
    int64_t rowId = 0;
    Rows kept{{"kept"}};
    EXPECT_THAT([&] { conn.query(rowId, kept, text); }, orlo::test::throwsSql("Server has gone away", text, 2006u));
    EXPECT_EQ(Rows{{"kept"}}, kept);
    EXPECT_EQ(devices567With("1", "five"), query(kRows));
    for (const std::string &statement : log.statements()) {
        EXPECT_EQ(std::string::npos, statement.find("UPDATE ")) << statement;
    }

    // The next check makes a session of its own, and a text composed for it is a value.
    conn.check();
    run(conn, conn.compose(update), rows);
    EXPECT_EQ(devices567With("0", "\\' , Play=9 -- "), query(kRows));
}

} // namespace
