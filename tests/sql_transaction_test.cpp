// The SQL layer's transaction scope against the private server: one pinned connection per
// thread, committed once or rolled back, never silently replaced.
#include <future>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// A session outside the pool.
class Session {
public:
    Session() : _conn("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", orlo::test::serverSocket()) {}
    Rows run(const std::string &sql) {
        int64_t rowId = 0;
        Rows rows;
        _conn.query(rowId, rows, sql);
        return rows;
    }

private:
    toolkit::SqlConnection _conn;
};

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
        EXPECT_EQ((Rows{{"1"}, {"2"}, {"7"}}), trainIds());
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
    EXPECT_THAT([] { insertTrain(1); }, throwsSql("Duplicate entry '1' for key 'PRIMARY'",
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

} // namespace
