// Faults of the database under a running library, each on a server of the test's own: the
// server stopped in the middle of a synchronisation, a stalled server, a connection the
// server times out, a pool that cannot connect.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
using orlo::test::snapshot;

namespace {

std::string one(toolkit::SqlConnection &conn, const std::string &sql) {
    int64_t rowId = 0;
    toolkit::SqlConnection::Rows rows;
    conn.query(rowId, rows, sql);
    return rows.at(0).at(0);
}

std::string currentUser() { return orlo::test::serverUser(); }

TEST(DatabaseFaults, ServerStoppedMidSyncThenRestartedEndsLikeAnUninterruptedRun) {
    orlo::test::PrivateServer server;
    const bool mariadb = orlo::test::onMariaDB(server.socket());
    server.initPool();
    NettyHttpCarInfo root;
    ASSERT_TRUE(root.jsonToObject(orlo::test::parse(orlo::test::smallTreeJson())));
    ASSERT_TRUE(root.NettyClientDataSync());
    const std::vector<orlo::test::TableRows> uninterrupted = snapshot();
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
            return e.getSql() + " -> " + e.what() + " (" + std::to_string(e.getErrorCode()) + ")";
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
    // The insert of device 502 (its address is its own), as an uninterrupted first run sends it.
    const std::vector<std::string> insertRun = orlo::test::pinnedStatements("topology-insert");
    const auto held = std::find_if(insertRun.begin(), insertRun.end(), [](const std::string &statement) {
        return statement.rfind("INSERT INTO ORLO_DB.DataSources", 0) == 0 &&
               statement.find("'ip-502'") != std::string::npos;
    });
    ASSERT_NE(insertRun.end(), held);
    EXPECT_EQ(
        *held + " -> " +
            // MySQL ends the statement with an error of its own as it shuts down.
            (mariadb ? "Lost connection to server during query (2013)" : "Query execution was interrupted (1317)"),
        sync.get());

    server.start();
    query("DROP TRIGGER ORLO_DB.hold");
    EXPECT_EQ((Rows{{"501"}}), query("SELECT dv_Id FROM ORLO_DB.DataSources"));
    EXPECT_TRUE(root.NettyClientDataSync());
    EXPECT_EQ("", orlo::test::difference(uninterrupted, snapshot()));
}

// Polls `sql` on `conn` until it yields `expected` (about ten seconds at most); returns the last value.
std::string waitUntil(toolkit::SqlConnection &conn, const std::string &sql, const std::string &expected) {
    std::string value;
    for (int i = 0; i < 500 && (value = one(conn, sql)) != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return value;
}

// True once every thread of the process is stopped. The launcher started the server, so
// the test cannot wait for it with waitpid; /proc shows each thread's state.
bool waitStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int attempt = 0; attempt < 3000; ++attempt) {
        bool all = true, any = false;
        for (const auto &task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size()) {
                continue; // the thread ended while it was read
            }
            any = true;
            const char state = line[close + 2];
            all = all && (state == 'T' || state == 't');
        }
        if (any && all) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A server that stops answering (SIGSTOP) fails a store within connect + read timeout,
// whether it stopped between statements (the ping waits, then the new connection) or while
// the statement waited on it (the client gave up: the statement may have been applied),
// both with the client's number for a lost connection; once it runs again the next store
// succeeds.
TEST(DatabaseFaults, StalledServerFailsAStoreWithinTheTimeoutsAndTheNextOneSucceeds) {
    orlo::test::PrivateServer server;
    auto &pool = toolkit::SqlPool::Instance();
    const toolkit::SqlConnectionOptions defaults = pool.options();
    EXPECT_LE(defaults.connectTimeout + defaults.readTimeout, 30u) << "the longest call with the defaults";
    toolkit::SqlConnectionOptions quick = defaults;
    quick.connectTimeout = 1;
    quick.readTimeout = quick.writeTimeout = 3;
    const auto bound = std::chrono::seconds(quick.connectTimeout + quick.readTimeout);
    pool.setOptions(quick);
    server.initPool();
    pool.setOptions(defaults); // Init keeps the copy it took
    // An entry's insert waits while the test holds the lock: a statement that is on the
    // server. An insert whose wait ends without the lock (its client gone) stores nothing.
    query("CREATE TRIGGER ORLO_DB.HoldEntry BEFORE INSERT ON ORLO_DB.SystemConfig FOR EACH ROW "
          "BEGIN IF GET_LOCK('orlo_hold', 60) = 1 THEN DO RELEASE_LOCK('orlo_hold'); "
          "ELSE SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'lock not taken'; END IF; END");
    toolkit::SqlConnection holder("localhost", 0, "", currentUser(), "", "utf8mb4", server.socket());
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock'";

    auto store = [](int configId) -> std::string {
        NettyHttpCrowdingDegreeConfig entry;
        entry.configId = configId;
        try {
            entry.NettyClientDataSync();
            return "stored";
        } catch (const toolkit::SqlException &e) {
            const bool inDoubt = e.kind() == toolkit::SqlException::Kind::InDoubt;
            const bool notSent = e.kind() == toolkit::SqlException::Kind::SessionLost;
            return e.getSql() + " -> " + e.what() + " (" + std::to_string(e.getErrorCode()) + ")" +
                   (inDoubt   ? ", in doubt"
                    : notSent ? ", not sent"
                              : "");
        }
    };
    const std::string insert2 = "INSERT INTO ORLO_DB.SystemConfig(addTime, updateTime, createBy, updateBy, attr1, "
                                "attr2, attr3, appId, configId, conKey, conValue, active, remark) VALUES(            "
                                "'','','0','0','','','','0','2','','','','' )";
    struct Case {
        const char *name;
        bool whileWaiting;
        std::string failure;
    };
    const Case cases[] = {
        {"stopped between statements", false, "mysql_ping -> MYSQL连接异常! (2013), not sent"},
        {"stopped while the statement waits", true,
         insert2 + " -> no answer from the server within the read timeout of 3 s; the statement may have been "
                   "applied (2013), in doubt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        query("TRUNCATE TABLE ORLO_DB.SystemConfig");
        ASSERT_EQ("stored", store(1)); // the pool holds a connection that worked
        if (c.whileWaiting) {
            ASSERT_EQ("1", one(holder, "SELECT GET_LOCK('orlo_hold', 60)"));
        }
        std::future<std::string> stalled;
        std::chrono::duration<double> took{};
        {
            struct Continue {
                pid_t pid;
                ~Continue() { kill(pid, SIGCONT); }
            } resume{server.pid()};
            if (c.whileWaiting) {
                stalled = std::async(std::launch::async, store, 2);
                ASSERT_EQ("1", waitUntil(holder, waiting, "1")) << "the insert does not wait on the lock";
            }
            ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
            // Stopping takes effect thread by thread: wait until the whole server is stopped.
            ASSERT_TRUE(waitStopped(server.pid())) << "the server does not stop";
            const auto start = std::chrono::steady_clock::now();
            if (!c.whileWaiting) {
                stalled = std::async(std::launch::async, store, 2);
            }
            ASSERT_EQ(std::future_status::ready, stalled.wait_for(std::chrono::seconds(30))) << "the store hangs";
            took = std::chrono::steady_clock::now() - start;
        }
        std::cout << c.name << ": the store failed " << took.count() << " s after the server stopped (connect timeout "
                  << quick.connectTimeout << " s, read timeout " << quick.readTimeout << " s)\n";
        // A second of slack for a loaded machine; the bound itself is whole seconds.
        EXPECT_LT(took, bound + std::chrono::seconds(1));
        EXPECT_EQ(c.failure, stalled.get());
        if (c.whileWaiting) {
            // The abandoned insert may still wait on the server: end it, unless the server
            // noticed its client gone first.
            Rows ids = query("SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'User lock'");
            for (const auto &id : ids) {
                try {
                    query("KILL " + id.at(0));
                } catch (const toolkit::SqlException &e) {
                    EXPECT_EQ("Unknown thread id: " + id.at(0), e.what());
                }
            }
            EXPECT_EQ("0", waitUntil(holder, waiting, "0"));
            EXPECT_EQ("1", one(holder, "SELECT RELEASE_LOCK('orlo_hold')"));
        }
        EXPECT_EQ("stored", store(3));
        EXPECT_EQ((Rows{{"1"}, {"3"}}), query("SELECT configId FROM ORLO_DB.SystemConfig ORDER BY configId"));
    }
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
        unsigned int code;
    };
    const Case cases[] = {
        {"wrong socket", currentUser(), "", missing,
         "Can't connect to local server through socket '" + missing + "' (2)", 2002u},
        {"wrong password", "orlo_pw", "wrong-" + password, server.socket(),
         "Access denied for user 'orlo_pw'@'localhost' (using password: YES)", 1045u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", c.user, c.password, "utf8mb4", c.socket);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            toolkit::SqlWriter writer("SELECT '?'");
            writer << "x"; // takes no connection
            try {
                Rows rows;
                writer << rows;
                ADD_FAILURE() << "connected";
            } catch (const toolkit::SqlException &e) {
                EXPECT_EQ(c.message, e.what());
                EXPECT_EQ("", e.getSql());
                EXPECT_EQ("mysql_real_connect", e.getCall());
                EXPECT_EQ(toolkit::SqlException::Kind::NoServer, e.kind());
                EXPECT_EQ(c.code, e.getErrorCode());
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // The right password works on the same pool.
    toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", "orlo_pw", password, "utf8mb4", server.socket());
    EXPECT_EQ((Rows{{"1"}}), query("SELECT 1"));
}

} // namespace
