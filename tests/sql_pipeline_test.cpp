// Statements of a transaction scope sent ahead of their answers, against the private server:
// answers read in order, nothing committed before each one was checked, and nothing sent
// behind a failure kept.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestDatabase.h"
#include "Util/SqlPipeline.h"
#include "Util/SqlPool.h"
#include "Util/SqlTransaction.h"

using orlo::test::query;
using orlo::test::Rows;
using orlo::test::Session;
using orlo::test::throwsSql;
using toolkit::SqlException;
using toolkit::SqlPipeline;
using toolkit::SqlStatement;
using toolkit::SqlTransaction;

namespace {

const char kEarlierFailure[] = "not run: an earlier statement of this transaction failed";

std::string train(const char *sql, int id) {
    std::string text(sql);
    return text.replace(text.find('?'), 1, std::to_string(id));
}
SqlPipeline::Ticket ahead(const std::string &sql) { return SqlPipeline::send(SqlStatement(sql)); }

const char kInsert[] = "INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')";
const char kLookup[] = "SELECT carId FROM ORLO_DB.TrainInfo WHERE carId='?'";
const char kRename[] = "UPDATE ORLO_DB.TrainInfo SET carName='ahead' WHERE carId='?'";

Rows trainIds() { return query("SELECT carId FROM ORLO_DB.TrainInfo ORDER BY carId"); }

// Returns once `sql` runs on another connection and waits there.
void waitingAt(Session &watcher, const std::string &sql) {
    std::string quoted;
    for (char ch : sql) {
        quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    }
    const std::string running =
        "SELECT COUNT(*) > 0 FROM information_schema.PROCESSLIST WHERE COMMAND = 'Query' AND INFO = '" + quoted + "'";
    EXPECT_EQ(Rows{{"1"}}, watcher.until(running, Rows{{"1"}})) << "never waits: " << sql;
}

class SqlPipelineTest : public orlo::test::DatabaseTest {};

TEST_F(SqlPipelineTest, AnswersComeInOrderAndNothingCommitsBeforeEachWasRead) {
    orlo::test::GeneralLog log;
    const uint64_t counted = toolkit::SqlPool::threadStatements();
    {
        SqlTransaction tx;
        const auto before = ahead(train(kLookup, 1));
        ahead(train(kInsert, 1));
        const auto after = ahead(train(kLookup, 1));
        // More than are ever left unread at once, each with its answer kept for its ticket.
        std::vector<SqlPipeline::Ticket> many;
        for (int id = 2; id < 100; ++id) {
            ahead(train(kInsert, id));
            many.push_back(ahead(train(kLookup, id)));
        }
        Rows rows;
        SqlPipeline::receive(after, rows);
        EXPECT_EQ(Rows{{"1"}}, rows);
        SqlPipeline::receive(before, rows);
        EXPECT_EQ(Rows{}, rows);
        for (std::size_t i = 0; i < many.size(); ++i) {
            SqlPipeline::receive(many[i], rows);
            EXPECT_EQ(Rows{{std::to_string(i + 2)}}, rows);
        }
        std::async(std::launch::async, [] { EXPECT_EQ(Rows{}, trainIds()); }).get();
        tx.commit();
    }
    // Less MySQL's bound on an idle scope, set around it.
    std::vector<std::string> statements;
    for (const std::string &sql : log.statements()) {
        if (sql.rfind("SET SESSION wait_timeout=", 0) != 0) {
            statements.push_back(sql);
        }
    }
    EXPECT_EQ(3u + 2 * 98, toolkit::SqlPool::threadStatements() - counted);
    EXPECT_EQ(99u, trainIds().size());
    ASSERT_LE(6u, statements.size());
    EXPECT_EQ((std::vector<std::string>{"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", "START TRANSACTION",
                                        "SET autocommit=0", train(kLookup, 1), train(kInsert, 1), train(kLookup, 1)}),
              std::vector<std::string>(statements.begin(), statements.begin() + 6));
    // The connection goes back to the pool with autocommit on again.
    EXPECT_EQ((std::vector<std::string>{"COMMIT", "SET autocommit=1"}),
              std::vector<std::string>(statements.end() - 2, statements.end()));
    EXPECT_EQ(Rows{{"1"}}, query("SELECT @@autocommit"));
}

TEST_F(SqlPipelineTest, OnlyDataStatementsAndOnlyInsideAScope) {
    EXPECT_FALSE(SqlPipeline::available());
    EXPECT_THAT([] { ahead(train(kInsert, 1)); },
                throwsSql("statements are sent ahead only inside a transaction scope", train(kInsert, 1), 0));
    SqlTransaction tx;
    EXPECT_TRUE(SqlPipeline::available());
    for (const char *sql : {"COMMIT", "SET autocommit=1", " START TRANSACTION", "CALL p()"}) {
        EXPECT_THAT([sql] { ahead(sql); }, throwsSql("only SELECT, INSERT, UPDATE and DELETE are sent ahead", sql, 0));
    }
    ahead(train(kInsert, 1));
    tx.commit();
    EXPECT_EQ(Rows{{"1"}}, trainIds());
}

// A failure in the middle of statements sent ahead: it is thrown where its answer is read,
// named by its statement and its error; later ones fail unsent and nothing is kept, not
// even what the server ran behind a deadlock, which ended the transaction.
TEST_F(SqlPipelineTest, FailureMidBatchKeepsNothingSentBehindIt) {
    query("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES (1), (2)");
    struct Case {
        const char *name;
        bool lockRowTwo;
        // What the holder does once the scope waits at row 2; returns the error expected.
        std::function<void(Session &holder, const std::string &scopeConnection)> strike;
        std::vector<std::pair<unsigned, SqlException::Kind>> failures; // the number and its kind
        bool rollbackHolds; // a host's ROLLBACK after the failure ends as one
    };
    const Case cases[] = {
        {"refused", false, nullptr, {{1062, SqlException::Kind::Refused}}, true},
        // The holder has more to undo, so the scope is the deadlock's victim.
        {"deadlock",
         true,
         [](Session &holder, const std::string &) {
             holder.run("UPDATE ORLO_DB.TrainInfo SET carName='b' WHERE carId=1");
         },
         {{1213, SqlException::Kind::Conflict}},
         true},
        {"connection killed",
         true,
         [](Session &holder, const std::string &id) { holder.run("KILL " + id); },
         // The server's number for a killed session, or the client's for a lost one.
         {{1927, SqlException::Kind::Refused}, {2013, SqlException::Kind::ScopeLost}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session holder;
        Session watcher;
        std::string failing = c.lockRowTwo ? train(kRename, 2) : train(kInsert, 2);
        if (c.lockRowTwo) {
            holder.run("START TRANSACTION");
            holder.run(
                "INSERT INTO ORLO_DB.SystemConfig(attr1) SELECT 'undo' FROM information_schema.COLUMNS LIMIT 200");
            holder.run("SELECT * FROM ORLO_DB.TrainInfo WHERE carId = 2 FOR UPDATE");
        }
        std::string connection;
        {
            SqlTransaction tx;
            connection = query("SELECT CONNECTION_ID()").at(0).at(0);
            ahead(train(kRename, 1));
            ahead(train(kInsert, 3));
            ahead(failing);
            ahead(train(kInsert, 4));
            ahead(train(kInsert, 5));
            std::future<void> struck;
            if (c.strike) {
                waitingAt(watcher, failing);
                struck = std::async(std::launch::async, [&] { c.strike(holder, connection); });
            }
            try {
                SqlPipeline::finish();
                ADD_FAILURE() << "no failure";
            } catch (const toolkit::SqlException &e) {
                EXPECT_EQ(failing, e.getSql());
                EXPECT_THAT(c.failures, ::testing::Contains(std::make_pair(e.getErrorCode(), e.kind()))) << e.what();
            }
            if (struck.valid()) {
                struck.get();
            }
            EXPECT_THAT([] { ahead(train(kInsert, 6)); }, throwsSql(kEarlierFailure, train(kInsert, 6), 0));
            if (c.rollbackHolds) {
                // The connection was closed with answers due: that is the rollback.
                EXPECT_NO_THROW(tx.rollback());
            } else {
                EXPECT_THAT([&tx] { tx.commit(); }, throwsSql(kEarlierFailure, "COMMIT", 0));
            }
        }
        if (c.lockRowTwo) {
            holder.run("ROLLBACK");
        }
        if (c.strike) {
            // Whatever the server ran of the scope's statements is gone once its session is.
            EXPECT_EQ(Rows{{"0"}},
                      watcher.until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + connection,
                                    Rows{{"0"}}));
        }
        EXPECT_EQ((Rows{{"1", ""}, {"2", ""}}), query("SELECT carId, carName FROM ORLO_DB.TrainInfo ORDER BY carId"));
        EXPECT_EQ(Rows{{"0"}}, query("SELECT COUNT(*) FROM ORLO_DB.SystemConfig"));
    }
}

} // namespace
