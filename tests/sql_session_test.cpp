// Values are escaped for the session that runs the statement, whatever happened to the
// pool between binding and running: a reconnect into another sql_mode, a second Init with
// another character set. Each on a server of its own, since both change server settings.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NettyHttpDeviceConfig.h"
#include "PrivateServer.h"
#include "TestDatabase.h"
#include "Util/SqlPool.h"

using orlo::test::hex;
using orlo::test::query;
using orlo::test::Rows;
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

    orlo::test::GeneralLog log(server.generalLog());
    NettyHttpDeviceConfig device;
    device.attr1 = "' , Play=9 -- ";
    device.dvId = 5;
    EXPECT_TRUE(device.NettyClientDataSync());

    EXPECT_EQ(devices567With("0", "' , Play=9 -- "), query(kRows));
    // The reconnect sends SET NAMES of its own; the update is the one statement of the store.
    std::vector<std::string> updates;
    for (const std::string &statement : log.statements()) {
        if (statement.rfind("UPDATE ", 0) == 0) {
            updates.push_back(statement);
        }
    }
    EXPECT_EQ(std::vector<std::string>{"UPDATE ORLO_DB.DataSources SET RecognitionRange = ''' , Play=9 -- ', "
                                       "Play='0' WHERE dv_Id='5'"},
              updates);
    toolkit::SqlPool::Instance().setSize(8);
}

// Values bound while the pool spoke one character set, then run after a second Init with
// another: the bytes a character set treats as part of a character differ, so escaping for
// the wrong one moves a backslash or lets a quote through.
TEST(SessionEscaping, SecondInitWithAnotherCharacterSetBetweenBindingAndRunning) {
    struct Case {
        const char *name;
        const char *boundUnder;
        const char *runUnder;
        std::string value;  // in the run's character set
        std::string stored; // the column's utf8mb4 bytes
    };
    const Case cases[] = {
        // GBK reads 0xAD 0x5C of the UTF-8 text as one character and leaves its backslash alone.
        {"utf8mb4 text bound under gbk", "gbk", "utf8mb4", "中\\' , Play=9 -- ", "中\\' , Play=9 -- "},
        // 0x81 0x5C is one GBK character; UTF-8 escaping doubles its second byte.
        {"gbk text bound under utf8mb4", "utf8mb4", "gbk", "\x81\x5c's range", "乗's range"},
    };
    orlo::test::PrivateServer server;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.initPool();
        orlo::test::resetTables();
        insertDevices567();
        server.initPool(c.boundUnder);
        EXPECT_EQ(Rows{{c.boundUnder}}, query("SELECT @@character_set_client"));

        SqlWriter update("UPDATE ORLO_DB.DataSources SET RecognitionRange = '?', Play='?' WHERE dv_Id='?' ", true);
        update << c.value << 0 << 5;
        server.initPool(c.runUnder);
        Rows rows;
        update << rows;

        EXPECT_EQ(devices567With("0", c.stored), query(kRows));
        EXPECT_EQ(Rows{{c.runUnder}}, query("SELECT @@character_set_client"));
        EXPECT_EQ(hex(c.value),
                  hex(query("SELECT RecognitionRange FROM ORLO_DB.DataSources WHERE dv_Id=5").at(0).at(0)));
    }
}

} // namespace
