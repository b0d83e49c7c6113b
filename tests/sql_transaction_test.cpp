// The SQL layer's transaction scope against the private server: one pinned connection per
// thread, committed once or rolled back, never silently replaced.
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PrivateServer.h"
#include "TestDatabase.h"
#include "Util/SqlConnection.h"
#include "Util/SqlPool.h"
#include "Util/SqlTransaction.h"

using orlo::test::query;
using orlo::test::Rows;
using orlo::test::throwsSql;
using toolkit::SqlException;
using toolkit::SqlTransaction;
using toolkit::SqlWriter;

namespace {

const char kEarlierFailure[] = "not run: an earlier statement of this transaction failed";

void insertTrain(int id) {
    SqlWriter insert("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')");
    insert << id;
    Rows ignored;
    insert << ignored;
}

Rows trainIds() { return query("SELECT carId FROM ORLO_DB.TrainInfo ORDER BY carId"); }

using orlo::test::Session;

class SqlTransactionTest : public orlo::test::DatabaseTest {};

// Every statement of the thread, whoever binds it, runs on the scope's connection and inside
// its transaction; another thread meanwhile works on the pool and sees nothing uncommitted.
TEST_F(SqlTransactionTest, ThreadsStatementsRunOnThePinnedConnectionAndCommitOnce) {
    orlo::test::GeneralLog log;
    std::string pinned;
    {
        SqlTransaction tx;
        pinned = query("SELECT CONNECTION_ID()").at(0).at(0);
        insertTrain(1);
        insertTrain(2);
        EXPECT_EQ(pinned, query("SELECT CONNECTION_ID()").at(0).at(0));
        std::async(std::launch::async, [&pinned] {
            EXPECT_NE(pinned, query("SELECT CONNECTION_ID()").at(0).at(0));
            EXPECT_EQ(Rows{}, trainIds());
            insertTrain(7); // autocommitted, as outside any scope
        }).get();
        tx.commit();
        EXPECT_FALSE(tx.active());
    }
    EXPECT_EQ((Rows{{"1"}, {"2"}, {"7"}}), trainIds());
    std::vector<std::string> scope;
    for (const std::string &statement : log.statements()) {
        if (statement == "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE" || statement == "START TRANSACTION" ||
            statement == "COMMIT" || statement.find("VALUES('1')") != std::string::npos ||
            statement.find("VALUES('2')") != std::string::npos) {
            scope.push_back(statement);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", "START TRANSACTION",
                                        "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('1')",
                                        "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('2')", "COMMIT"}),
              scope);
}

TEST_F(SqlTransactionTest, ScopeLeftWithoutCommitRollsBack) {
    struct Case {
        const char *name;
        std::function<void(SqlTransaction &)> leave;
    };
    const Case cases[] = {
        {"an exception", [](SqlTransaction &) { throw std::runtime_error("host gave up"); }},
        {"the end of the block", [](SqlTransaction &) {}},
        {"rollback()", [](SqlTransaction &tx) { tx.rollback(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SqlTransaction tx;
            insertTrain(3);
            c.leave(tx);
        } catch (const std::runtime_error &) {
        }
        EXPECT_EQ(Rows{}, trainIds());
        insertTrain(4); // the pool serves the thread again, autocommitted
        EXPECT_EQ(Rows{{"4"}}, trainIds());
        query("DELETE FROM ORLO_DB.TrainInfo");
    }
}

// The short idle bound a scope's session gets on MySQL is taken back when the scope ends, by
// commit, rollback or leaving it: the session goes back to the pool with the server's own
// wait_timeout.
TEST_F(SqlTransactionTest, AnEndedScopesSessionGoesBackWithTheServersWaitTimeout) {
    struct Case {
        const char *name;
        std::function<void(SqlTransaction &)> end;
    };
    const Case cases[] = {
        {"commit", [](SqlTransaction &tx) { tx.commit(); }},
        {"rollback", [](SqlTransaction &tx) { tx.rollback(); }},
        {"the scope left", [](SqlTransaction &) {}},
    };
    const std::string global = query("SELECT @@global.wait_timeout").at(0).at(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        toolkit::SqlPool::Instance().setSize(1);
        Rows inside;
        {
            SqlTransaction tx;
            inside = query("SELECT CONNECTION_ID(), @@session.wait_timeout");
            c.end(tx);
        }
        EXPECT_EQ(orlo::test::onMariaDB() ? global : "22", inside.at(0).at(1));
        EXPECT_EQ((Rows{{inside.at(0).at(0), global}}), query("SELECT CONNECTION_ID(), @@session.wait_timeout"));
    }
    toolkit::SqlPool::Instance().setSize(8);
}

// A second scope on the same thread is refused; the first goes on untouched. Another thread
// opens its own.
TEST_F(SqlTransactionTest, ScopesDoNotNest) {
    SqlTransaction outer;
    insertTrain(1);
    EXPECT_THAT([] { SqlTransaction inner; },
                throwsSql("a transaction scope is open on this thread already", "START TRANSACTION", 0));
    insertTrain(2);
    std::async(std::launch::async, [] {
        SqlTransaction other;
        insertTrain(9);
        other.commit();
    }).get();
    outer.commit();
    EXPECT_EQ((Rows{{"1"}, {"2"}, {"9"}}), trainIds());
    EXPECT_THAT([&outer] { outer.commit(); }, throwsSql("the transaction scope has ended", "COMMIT", 0));
    EXPECT_THAT([&outer] { outer.rollback(); }, throwsSql("the transaction scope has ended", "ROLLBACK", 0));
}

// After a refused statement nothing more runs in the scope, so a host that caught the
// failure cannot commit half a reply.
TEST_F(SqlTransactionTest, FailedStatementEndsWhatTheScopeMayDo) {
    const uint64_t before = toolkit::SqlPool::threadStatements();
    SqlTransaction tx;
    insertTrain(1);
    EXPECT_THAT([] { insertTrain(1); },
                throwsSql(orlo::test::byServer("Duplicate entry '1' for key 'PRIMARY'",
                                               "Duplicate entry '1' for key 'TrainInfo.PRIMARY'"),
                          "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('1')", 1062));
    EXPECT_THAT([] { insertTrain(2); },
                throwsSql(kEarlierFailure, "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')", 0));
    EXPECT_EQ(1u, toolkit::SqlPool::threadStatements() - before);
    EXPECT_THAT([&tx] { tx.commit(); }, throwsSql(kEarlierFailure, "COMMIT", 0));
    EXPECT_EQ(Rows{}, trainIds());
}

// The pinned connection killed by the server: its statement fails, and so does every later
// one, instead of running on a new session outside the transaction.
TEST_F(SqlTransactionTest, LostConnectionIsNeverReplacedInsideTheScope) {
    Session killer;
    {
        SqlTransaction tx;
        insertTrain(1);
        const std::string id = query("SELECT CONNECTION_ID()").at(0).at(0);
        killer.run("KILL " + id);
        EXPECT_THAT([] { insertTrain(2); },
                    throwsSql("Server has gone away", "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('2')", 2006));
        EXPECT_THAT([] { insertTrain(3); },
                    throwsSql(kEarlierFailure, "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')", 0));
    }
    EXPECT_EQ(Rows{}, trainIds());
    insertTrain(4);
    EXPECT_EQ(Rows{{"4"}}, trainIds());
}

// A row another session committed after the scope began, then read by the scope with a lock:
// MariaDB from 11.6 refuses the read (innodb_snapshot_isolation), a conflict that another try
// may win, as a deadlock is; other servers let the scope see the row.
TEST_F(SqlTransactionTest, ARowCommittedSinceTheScopeBeganIsSeenOrAConflict) {
    const bool refused =
        query("SHOW VARIABLES LIKE 'innodb_snapshot_isolation'") == Rows{{"innodb_snapshot_isolation", "ON"}};
    SqlTransaction tx;
    insertTrain(1);
    std::async(std::launch::async, [] { insertTrain(7); }).get();
    if (!refused) {
        EXPECT_EQ((Rows{{"1"}, {"7"}}), trainIds());
        return;
    }
    const std::string read = "SELECT carId FROM ORLO_DB.TrainInfo ORDER BY carId";
    try {
        query(read);
        ADD_FAILURE() << "the scope read a row committed since it began";
    } catch (const SqlException &e) {
        EXPECT_STREQ("Record has changed since last read in table 'TrainInfo'; try restarting transaction", e.what());
        EXPECT_EQ(1020u, e.getErrorCode());
        EXPECT_TRUE(SqlTransaction::isConflict(e));
        EXPECT_EQ(SqlException::Kind::Conflict, e.kind());
    }
}

// A snapshot scope on a server whose default level is READ COMMITTED: a row another session
// commits between two reads of the scope stays out of the second, and the scope writes
// nothing.
TEST(SqlTransactionSnapshot, IsOneReadOnlySnapshotWhateverTheServersLevel) {
    orlo::test::PrivateServer server({"--transaction-isolation=READ-COMMITTED"});
    server.initPool();
    insertTrain(1);
    orlo::test::Session other(server.socket());
    {
        SqlTransaction tx(SqlTransaction::Isolation::Snapshot);
        EXPECT_EQ(Rows{{"1"}}, trainIds());
        other.run("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES (2)");
        EXPECT_EQ(Rows{{"1"}}, trainIds());
        const std::string readOnly = orlo::test::onMariaDB() ? "Cannot execute statement in a READ ONLY transaction"
                                                             : "Cannot execute statement in a READ ONLY transaction.";
        EXPECT_THAT([] { insertTrain(3); },
                    throwsSql(readOnly, "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('3')", 1792));
    }
    EXPECT_EQ((Rows{{"1"}, {"2"}}), trainIds());
}

// A client lost in the middle of a scope (a network partition: the server never hears the
// connection end) leaves an idle transaction and its locks behind. The server ends it a
// little after the read timeout, so that the next store finds the rows free.
TEST_F(SqlTransactionTest, AScopeLeftIdleIsEndedByTheServerAndItsLocksReleased) {
    auto &pool = toolkit::SqlPool::Instance();
    const toolkit::SqlConnectionOptions defaults = pool.options();
    toolkit::SqlConnectionOptions shortTimeouts = defaults;
    shortTimeouts.connectTimeout = shortTimeouts.readTimeout = shortTimeouts.writeTimeout = 2;
    pool.setOptions(shortTimeouts);
    pool.Init("localhost", 0, "ORLO_DB", orlo::test::serverUser(), "", "utf8mb4", orlo::test::serverSocket());
    pool.setOptions(defaults);
    struct DefaultPool {
        ~DefaultPool() {
            toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", orlo::test::serverUser(), "", "utf8mb4",
                                              orlo::test::serverSocket());
        }
    } defaultPool;

    // The lost client: its scope holds the row of train 1 and then sends nothing more.
    std::promise<std::string> opened;
    std::promise<void> release;
    auto lost = std::async(std::launch::async, [&] {
        SqlTransaction tx;
        insertTrain(1);
        opened.set_value(query("SELECT CONNECTION_ID()").at(0).at(0));
        release.get_future().wait();
    });
    struct Release {
        std::promise<void> &release;
        ~Release() { release.set_value(); }
    } releaseOnLeaving{release};
    const std::string id = opened.get_future().get();
    Session watcher;
    EXPECT_EQ(Rows{{"0"}},
              watcher.until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id, {{"0"}}))
        << "the idle scope's session is still open";
    insertTrain(1); // the row is free, and the lost scope's insert was rolled back
    EXPECT_EQ(Rows{{"1"}}, trainIds());
}

} // namespace
