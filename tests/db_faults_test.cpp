// Faults of the database under a running library, each on a server of the test's own: the
// server stopped in the middle of a synchronisation, a stalled server, a connection the
// server times out, a pool that cannot connect.
#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "PrivateServer.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"
#include "Util/SqlConnection.h"

using orlo::test::query;
using orlo::test::Rows;

namespace {

Rows snapshot() {
    Rows all;
    for (const char *sql :
         {"SELECT carId, carCode, carName, enableFlag FROM ORLO_DB.TrainInfo ORDER BY carId",
          "SELECT CarId, NoLoad, DynamicLoad, Grade, Num, label, PId, enableFlag, addTime, updateTime, carriageCode "
          "FROM ORLO_DB.CarData ORDER BY CarId",
          "SELECT dv_Id, CarId, Uri, PId, label, IP, addTime, updateTime, Del, Num, Play, RecognitionRange "
          "FROM ORLO_DB.DataSources ORDER BY dv_Id"}) {
        Rows part = query(sql);
        all.push_back({"--"});
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::string one(toolkit::SqlConnection &conn, const std::string &sql) {
    int64_t rowId = 0;
    toolkit::SqlConnection::Rows rows;
    conn.query(rowId, rows, sql);
    return rows.at(0).at(0);
}

std::string currentUser() { return orlo::test::serverUser(); }

TEST(DatabaseFaults, ServerStoppedMidSyncThenRestartedEndsLikeAnUninterruptedRun) {
    orlo::test::PrivateServer server;
    server.initPool();
    NettyHttpCarInfo root;
    ASSERT_TRUE(root.jsonToObject(orlo::test::parse(orlo::test::smallTreeJson())));
    ASSERT_TRUE(root.NettyClientDataSync());
    const Rows uninterrupted = snapshot();
    for (const char *table : {"TrainInfo", "CarData", "DataSources"}) {
        query(std::string("TRUNCATE TABLE ORLO_DB.") + table);
    }

    // The insert of the second device waits on a lock the test holds: a fixed point.
    query("CREATE TRIGGER ORLO_DB.hold BEFORE INSERT ON ORLO_DB.DataSources FOR EACH ROW "
          "IF NEW.dv_Id = 502 THEN SET @held = GET_LOCK('orlo_hold', 600); END IF");
    toolkit::SqlConnection holder("localhost", 0, "", currentUser(), "", "utf8mb4", server.socket());
    ASSERT_EQ("1", one(holder, "SELECT GET_LOCK('orlo_hold', 0)"));

    std::future<std::string> sync = std::async(std::launch::async, [&root]() -> std::string {
        try {
            root.NettyClientDataSync();
            return "returned";
        } catch (const toolkit::SqlException &e) {
            return e.getSql() + " -> " + e.what();
        }
    });
    bool waiting = false;
    for (int i = 0; i < 300 && !waiting; ++i) {
        waiting = one(holder, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock'") == "1";
        if (!waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(waiting);
    server.stop();
    ASSERT_EQ(std::future_status::ready, sync.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ("INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,updateTime,IP,dv_Id)" +
                  std::string(20, ' ') +
                  "VALUES('12','rtsp://cam-502/main','0','car-12','Aisle','0','0','2026-02-01 10:00:00',"
                  "'2026-02-02 11:00:00','ip-502','502') -> Lost connection to server during query",
              sync.get());

    server.start();
    query("DROP TRIGGER ORLO_DB.hold");
    EXPECT_EQ((Rows{{"501"}}), query("SELECT dv_Id FROM ORLO_DB.DataSources"));
    EXPECT_TRUE(root.NettyClientDataSync());
    EXPECT_EQ(uninterrupted, snapshot());
}

// A server that stops answering (SIGSTOP) fails the next store within the connections'
// timeouts; once it runs again the store after that succeeds.
TEST(DatabaseFaults, StalledServerFailsAStoreWithinTheTimeoutsAndTheNextOneSucceeds) {
    orlo::test::PrivateServer server;
    auto &pool = toolkit::SqlPool::Instance();
    const toolkit::SqlConnectionOptions defaults = pool.options();
    toolkit::SqlConnectionOptions quick = defaults;
    quick.connectTimeout = quick.readTimeout = quick.writeTimeout = 2;
    pool.setOptions(quick);
    server.initPool();
    pool.setOptions(defaults); // Init keeps the copy it took

    auto store = [](int configId) -> std::string {
        NettyHttpCrowdingDegreeConfig entry;
        entry.configId = configId;
        try {
            entry.NettyClientDataSync();
            return "stored";
        } catch (const toolkit::SqlException &e) {
            return e.getSql() + " -> " + e.what();
        }
    };
    ASSERT_EQ("stored", store(1));
    {
        std::future<std::string> stalled;
        ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
        struct Continue {
            pid_t pid;
            ~Continue() { kill(pid, SIGCONT); }
        } resume{server.pid()};
        const auto start = std::chrono::steady_clock::now();
        stalled = std::async(std::launch::async, store, 2);
        ASSERT_EQ(std::future_status::ready, stalled.wait_for(std::chrono::seconds(60))) << "the store hangs";
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::cout << "a store on the stalled server failed after " << took.count() << " s (timeouts 2 s)\n";
        RecordProperty("stalled_store_ms", static_cast<int>(took.count() * 1000));
        EXPECT_EQ("mysql_ping -> MYSQL连接异常!", stalled.get());
    }
    EXPECT_EQ("stored", store(3));
    EXPECT_EQ((Rows{{"1"}, {"3"}}), query("SELECT configId FROM ORLO_DB.SystemConfig ORDER BY configId"));
}

TEST(DatabaseFaults, ConnectionIdlePastWaitTimeoutIsMadeAgainByTheNextCall) {
    orlo::test::PrivateServer server({"--wait-timeout=1"});
    server.initPool();
    toolkit::SqlPool::Instance().setSize(1);
    const std::string first = query("SELECT CONNECTION_ID()").at(0).at(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string second = query("SELECT CONNECTION_ID()").at(0).at(0);
    EXPECT_NE(first, second);
    EXPECT_EQ((Rows{{"Aborted_clients", "1"}}), query("SHOW GLOBAL STATUS LIKE 'Aborted_clients'"));
}

// The pool cannot make a connection: every call gets the client's text at once, and a
// failed attempt holds no place in the pool (more attempts than places still fail fast).
TEST(DatabaseFaults, PoolThatCannotConnectThrowsTheClientTextWithoutThePassword) {
    orlo::test::PrivateServer server;
    const std::string password = "Db-pass-for-orlo-4417";
    server.initPool();
    query("CREATE USER 'orlo_pw'@'localhost' IDENTIFIED BY '" + password + "'");
    query("GRANT ALL ON ORLO_DB.* TO 'orlo_pw'@'localhost'");
    const std::string missing = server.socket() + ".missing";
    struct Case {
        const char *name;
        std::string user, password, socket, message;
    };
    const Case cases[] = {
        {"wrong socket", currentUser(), "", missing,
         "Can't connect to local server through socket '" + missing + "' (2)"},
        {"wrong password", "orlo_pw", "wrong-" + password, server.socket(),
         "Access denied for user 'orlo_pw'@'localhost' (using password: YES)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", c.user, c.password, "utf8mb4", c.socket);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            try {
                toolkit::SqlWriter("SELECT '?'") << "x";
                ADD_FAILURE() << "connected";
            } catch (const toolkit::SqlException &e) {
                EXPECT_EQ(c.message, e.what());
                EXPECT_EQ("mysql_real_connect", e.getSql());
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // The right password works on the same pool.
    toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", "orlo_pw", password, "utf8mb4", server.socket());
    EXPECT_EQ((Rows{{"1"}}), query("SELECT 1"));
}

} // namespace
