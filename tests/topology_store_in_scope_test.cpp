// Storing a topology tree inside a transaction scope, where each level's lookups travel
// before its writes: the statements of the store one at a time, in that order, leading to the
// same tables; a refused statement stores nothing and is named as it is one at a time.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"
#include "Util/SqlTransaction.h"

using orlo::test::query;
using orlo::test::snapshot;
using toolkit::SqlTransaction;

namespace {

NettyHttpCarInfo readTree(const std::string &json) {
    NettyHttpCarInfo root;
    EXPECT_TRUE(root.jsonToObject(orlo::test::parse(json)));
    return root;
}

void seedStaleRows() {
    query("INSERT INTO ORLO_DB.CarData(CarId, label) VALUES (99, 'stale car')");
    query("INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, label, Play) VALUES (900, 99, 'stale source', 1)");
}

// The statements of one store as one at a time sends them, in the order a scope sends them:
// level by level (train, cars, devices), the level's lookups first, then the rest in order.
std::vector<std::string> byLevel(std::vector<std::string> statements) {
    const auto rank = [](const std::string &sql) {
        const char *tables[] = {"ORLO_DB.TrainInfo", "ORLO_DB.CarData", "ORLO_DB.DataSources"};
        int level = 0;
        while (level < 2 && sql.find(tables[level]) == std::string::npos) {
            ++level;
        }
        return 2 * level + (sql.rfind("SELECT ", 0) == 0 ? 0 : 1);
    };
    std::stable_sort(statements.begin(), statements.end(),
                     [&](const std::string &a, const std::string &b) { return rank(a) < rank(b); });
    return statements;
}

// The store's own statements: neither the scope's nor a trigger's SIGNAL.
std::vector<std::string> storeStatements(const orlo::test::GeneralLog &log) {
    std::vector<std::string> out;
    for (const std::string &sql : log.statements()) {
        const bool scope = sql.rfind("SET ", 0) == 0 || sql == "START TRANSACTION" || sql == "COMMIT" ||
                           sql == "ROLLBACK" || sql.rfind("SIGNAL ", 0) == 0;
        if (!scope) {
            out.push_back(sql);
        }
    }
    return out;
}

void storeInScope(NettyHttpCarInfo &root) {
    SqlTransaction tx;
    EXPECT_TRUE(root.NettyClientDataSync());
    tx.commit();
}

class TopologyStoreInScope : public orlo::test::DatabaseTest {
protected:
    void TearDown() override { query("DROP TRIGGER IF EXISTS ORLO_DB.refuse_one"); }
};

TEST_F(TopologyStoreInScope, SendsEachLevelsLookupsFirstAndEndsWithTheSameTables) {
    using orlo::test::treeJson;
    struct Case {
        const char *name;
        std::string tree;
        bool rowsThere; // stored once before, so that lookups find rows
    };
    // Car 12 twice and device 501 under two cars: the second of each finds the row the first
    // wrote, though its lookup went before that write.
    const std::string duplicates = treeJson(
        100, {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}}}, {7, "Car 2", {{501, "Moved"}}}, {12, "Car 1 again", {}}});
    const Case cases[] = {
        {"new rows, ids twice", duplicates, false},
        {"every row there, ids twice", duplicates, true},
        {"changed tree over rows", treeJson(100, {{7, "Car 2", {{503, "Cab"}, {504, "New"}}}}), true},
        {"no car", treeJson(100, {}), true},
        {"cars without devices", treeJson(101, {{12, "Car 1", {}}, {8, "Car 3", {}}}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NettyHttpCarInfo root = readTree(c.tree);
        NettyHttpCarInfo earlier = readTree(orlo::test::smallTreeJson());
        const auto prepare = [&] {
            orlo::test::resetTables();
            seedStaleRows();
            if (c.rowsThere) {
                EXPECT_TRUE(earlier.NettyClientDataSync());
            }
        };

        prepare();
        orlo::test::GeneralLog oneByOne;
        EXPECT_TRUE(root.NettyClientDataSync());
        const std::vector<std::string> expected = byLevel(storeStatements(oneByOne));
        const std::vector<orlo::test::TableRows> tables = snapshot();

        prepare();
        orlo::test::GeneralLog inScope;
        storeInScope(root);
        EXPECT_EQ(expected, storeStatements(inScope));
        EXPECT_EQ("", orlo::test::difference(tables, snapshot()));
    }
}

TEST_F(TopologyStoreInScope, RefusedStatementStoresNothingAndIsNamedWithItsError) {
    struct Case {
        const char *name;
        const char *trigger;
        const char *message;
        const char *statement; // how the refused statement begins
    };
    const Case cases[] = {
        {"first car insert, writes behind it",
         "CREATE TRIGGER ORLO_DB.refuse_one BEFORE INSERT ON ORLO_DB.CarData FOR EACH ROW "
         "IF NEW.CarId = 12 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'car 12 refused'; END IF",
         "car 12 refused", "INSERT INTO ORLO_DB.CarData"},
        {"second device insert, writes behind it",
         "CREATE TRIGGER ORLO_DB.refuse_one BEFORE INSERT ON ORLO_DB.DataSources FOR EACH ROW "
         "IF NEW.dv_Id = 502 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'device 502 refused'; END IF",
         "device 502 refused", "INSERT INTO ORLO_DB.DataSources"},
        {"car removal",
         "CREATE TRIGGER ORLO_DB.refuse_one BEFORE DELETE ON ORLO_DB.CarData FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no deleting'",
         "no deleting", "DELETE FROM ORLO_DB.CarData WHERE carId NOT IN (12,7)"},
        {"the last statement",
         "CREATE TRIGGER ORLO_DB.refuse_one BEFORE UPDATE ON ORLO_DB.DataSources FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no marking'",
         "no marking", "UPDATE ORLO_DB.DataSources SET Del=1 WHERE dv_Id NOT IN (501,502,503)"},
    };
    NettyHttpCarInfo root = readTree(orlo::test::smallTreeJson());
    seedStaleRows();
    storeInScope(root);
    const std::vector<orlo::test::TableRows> whole = snapshot();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        seedStaleRows();
        const std::vector<orlo::test::TableRows> before = snapshot();
        query(c.trigger);
        {
            SqlTransaction tx;
            try {
                root.NettyClientDataSync();
                ADD_FAILURE() << "stored";
            } catch (const toolkit::SqlException &e) {
                EXPECT_STREQ(c.message, e.what());
                EXPECT_EQ(0u, e.getSql().rfind(c.statement, 0)) << e.getSql();
                EXPECT_EQ(1644u, e.getErrorCode());
            }
            EXPECT_THAT([&tx] { tx.commit(); },
                        orlo::test::throwsSql("not run: an earlier statement of this transaction failed"));
        }
        EXPECT_EQ("", orlo::test::difference(before, snapshot()));

        query("DROP TRIGGER ORLO_DB.refuse_one");
        storeInScope(root);
        EXPECT_EQ("", orlo::test::difference(whole, snapshot()));
    }
}

} // namespace
