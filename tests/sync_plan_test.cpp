// Storing plans against storing itself: for each change, plan, store, and hold the tables'
// change (a snapshot before and after) against what the plan said.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "SyncPlan.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"

using orlo::PlannedRow;
using orlo::test::CarShape;
using orlo::test::query;
using orlo::test::Rows;

namespace {

// Key -> column (lower case) -> value.
using Table = std::map<std::string, std::map<std::string, std::string>>;
using Tables = std::map<std::string, Table>;

// Each char goes through unsigned char because std::tolower is undefined for negative values,
// which a byte above 127 may be where char is signed. Column names are folded with this so that
// plan and snapshot meet under one spelling.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Each table under the name the plan gives it, e.g. ORLO_DB.CarData.
Tables snapshot() {
    // The lookup by table name creates an entry even for a table with no rows, so an empty table
    // still compares equal as long as the plan uses the same name.
    Tables tables;
    for (const orlo::test::TableRows &shape : orlo::test::snapshot()) {
        Table &table = tables["ORLO_DB." + shape.table];
        // Relies on columns() returning one single-cell row per row of the shape, in the same
        // order: keys[r][0] is the key text of rows[r].
        const Rows keys = orlo::test::columns(shape, {shape.key});
        for (std::size_t r = 0; r < shape.rows.size(); ++r) {
            auto &cells = table[keys[r][0]];
            for (std::size_t i = 0; i < shape.columns.size(); ++i) {
                // The key is already the map key, so it is not repeated among the cells; planned()
                // skips it for the same reason.
                if (shape.columns[i] != shape.key) {
                    cells[lower(shape.columns[i])] = shape.rows[r][i];
                }
            }
        }
    }
    return tables;
}

// The tables as the plan says storing leaves them. An inserted row's columns that the
// insert does not give are taken from `after`: the plan says nothing about them.
Tables planned(const Tables &before, const Tables &after, const orlo::SyncPlan &plan) {
    // Starting from a copy of `before` means a row the plan does not name must come out of storing
    // as it went in. A change the plan missed therefore shows up when the result is compared with
    // the real tables.
    Tables tables = before;
    for (const orlo::TablePlan &table : plan.tables) {
        SCOPED_TRACE(table.table);
        Table &rows = tables[table.table];
        // Kept per table, since a train, a car and a device may share a number. Repeated ids in
        // the input must already be merged into one planned row.
        std::set<int32_t> keys;
        for (const PlannedRow &row : table.rows) {
            const std::string key = std::to_string(row.key);
            SCOPED_TRACE(key);
            EXPECT_TRUE(keys.insert(row.key).second) << "planned twice";
            const bool exists = rows.count(key) == 1;
            switch (row.action) {
            case PlannedRow::Action::Insert: {
                EXPECT_FALSE(exists);
                const auto afterTable = after.find(table.table);
                rows[key] = {};
                // The stored row is copied first and the plan's values are laid over it, so a
                // wrong planned value still differs from `after`. If storing did not insert the
                // row at all, the planned one stands alone and the comparison fails.
                if (afterTable != after.end() && afterTable->second.count(key)) {
                    rows[key] = afterTable->second.at(key);
                }
                for (const orlo::ColumnValue &value : row.values) {
                    if (lower(value.column) != lower(table.keyColumn)) {
                        rows[key][lower(value.column)] = value.value;
                    }
                }
                break;
            }
            case PlannedRow::Action::Update:
            // Both actions change cells of a row that stays. An empty change list is an error
            // here, because such a row belongs under Unchanged.
            case PlannedRow::Action::Mark:
                EXPECT_TRUE(exists);
                EXPECT_FALSE(row.changes.empty());
                for (const orlo::ColumnChange &change : row.changes) {
                    // Checks the plan's idea of the old value against the snapshot before
                    // overwriting it. A column the table does not have would be created here by
                    // operator[], and the extra cell then makes the final comparison fail.
                    EXPECT_EQ(change.before, rows[key][lower(change.column)]) << change.column;
                    rows[key][lower(change.column)] = change.after;
                }
                break;
            case PlannedRow::Action::Unchanged:
                // Nothing is applied: if storing does alter the row, the copy from `before` no
                // longer matches `after`.
                EXPECT_TRUE(exists);
                break;
            case PlannedRow::Action::Delete:
                EXPECT_TRUE(exists);
                rows.erase(key);
                break;
            }
        }
    }
    return tables;
}

// Plans with SELECTs only, then stores; the statement count is the one planned.
orlo::SyncPlan planThenStore(const std::function<orlo::SyncPlan()> &plan, const std::function<void()> &store,
                             Tables &before, Tables &after) {
    // The order matters: the snapshot is taken before the log starts, so its own queries are not
    // held against the plan. `before` and `after` are filled for the caller, who compares them
    // through planned().
    before = snapshot();
    orlo::test::GeneralLog planning;
    orlo::SyncPlan result = plan();
    for (const std::string &statement : planning.statements()) {
        // rfind with position 0 matches only at the start, so this demands that the statement
        // begins with SELECT.
        EXPECT_EQ(0u, statement.rfind("SELECT ", 0)) << statement;
    }
    EXPECT_EQ(before, snapshot());
    // A second log, opened after the comparing snapshot, so the count covers store() alone. It is
    // read before the last snapshot for the same reason.
    orlo::test::GeneralLog storing;
    store();
    EXPECT_EQ(result.statements, storing.statements().size());
    after = snapshot();
    return result;
}

NettyHttpCarInfo tree(int trainId, const std::vector<CarShape> &cars) {
    NettyHttpCarInfo root;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_TRUE(root.jsonToObject(orlo::test::parse(orlo::test::treeJson(trainId, cars))));
    return root;
}

// Inherits the pool setup and the emptied tables that come before each test.
class SyncPlanTest : public orlo::test::DatabaseTest {};

TEST_F(SyncPlanTest, TopologyPlanIsWhatStoringDoes) {
    // Six rows in all: train 100, cars 12 and 7, devices 501, 502 and 503. The counts in the cases
    // below are built on this.
    const std::vector<CarShape> base = {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}}}, {7, "Car 2", {{503, "Cab"}}}};
    const std::vector<CarShape> without502 = {{12, "Car 1", {{501, "Door"}}}, {7, "Car 2", {{503, "Cab"}}}};
    const std::vector<CarShape> without503 = {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}}}, {7, "Car 2", {}}};
    // Car 12 comes twice, device 501 under two cars and device 504 under two cars. The last write
    // of each id decides: 12 ends as "second 12", 501 as "b", 504 as "d".
    const std::vector<CarShape> repeated = {
        {12, "first 12", {{501, "a"}}}, {7, "seven", {{501, "b"}, {504, "c"}}}, {12, "second 12", {{504, "d"}}}};
    struct Case {
        const char *name;
        // Trees stored one after the other as train 100 before planning starts; `trainId` applies
        // to `next` alone.
        std::vector<std::vector<CarShape>> stored;
        std::vector<CarShape> next;
        int trainId = 100;
        // action -> count, in the order Insert, Update, Unchanged, Delete, Mark
        std::vector<std::size_t> actions;
        // The labels that earlier writes of a repeated key send and later ones replace.
        std::string overwritten = "";
    };
    // Worked counts: "ids repeated" inserts 504, updates 12, 7 and 501, leaves train 100 unchanged
    // and marks 502 and 503, giving {1, 3, 1, 0, 2}. "another train" inserts train 200, updates
    // both cars and leaves the three devices; the row of train 100 is not planned at all. A
    // removed car is deleted, while a removed device is only marked.
    const Case cases[] = {
        {"no change at all", {base}, base, 100, {0, 0, 6, 0, 0}},
        {"fresh database", {}, base, 100, {6, 0, 0, 1, 1}},
        {"car added", {base}, {base[0], base[1], {9, "Car 3", {{504, "Roof"}}}}, 100, {2, 0, 6, 0, 0}},
        {"car removed", {base}, {base[0]}, 100, {0, 0, 4, 1, 1}},
        {"car renamed", {base}, {base[0], {7, "Cab car", {{503, "Cab"}}}}, 100, {0, 1, 5, 0, 0}},
        {"device moved",
         {base},
         {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}, {503, "Cab"}}}, {7, "Car 2", {}}},
         100,
         {0, 1, 5, 0, 0}},
        {"device removed", {base}, without502, 100, {0, 0, 5, 0, 1}},
        {"device returning", {base, without502}, base, 100, {0, 1, 5, 0, 0}},
        {"device returning under another car",
         {base, without503},
         {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}, {503, "Cab"}}}, {7, "Car 2", {}}},
         100,
         {0, 1, 5, 0, 0}},
        {"no car", {base}, {}, 100, {0, 0, 1, 2, 3}},
        {"ids repeated", {base}, repeated, 100, {1, 3, 1, 0, 2}, "12 first 12; 501 a; 504 c; "},
        {"ids repeated on a fresh database", {}, repeated, 100, {5, 0, 0, 1, 1}, "12 first 12; 501 a; 504 c; "},
        {"another train", {base}, base, 200, {1, 2, 3, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture empties the tables once per test, not per case, so each case does it again.
        orlo::test::resetTables();
        // A car that no tree sends, a source that no tree sends, and one already marked.
        query("INSERT INTO ORLO_DB.CarData(CarId, label) VALUES (99, 'stale car')");
        // Where a tree is stored first, that run already deletes car 99 and marks 900, so the plan
        // under test does not count them. On a fresh database they are its one Delete and one
        // Mark; 901, already marked, adds nothing.
        query("INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, label, Play) VALUES (900, 99, 'stale', 1)");
        query("INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, label, Del) VALUES (901, 99, 'gone', 1)");
        for (const auto &cars : c.stored) {
            tree(100, cars).NettyClientDataSync();
        }
        // Columns the topology never writes, to show that the plan leaves them alone.
        query("UPDATE ORLO_DB.DataSources SET Play=1, RecognitionRange='kept'");
        query("UPDATE ORLO_DB.CarData SET Grade=4");

        const NettyHttpCarInfo root = tree(c.trainId, c.next);
        Tables before, after;
        std::vector<orlo::OverwrittenValue> replaced;
        // Plan and store start from the same tree; storing runs on a copy, so `root` stays as it
        // was planned.
        const orlo::SyncPlan plan = planThenStore([&] { return orlo::planSync(root, replaced); },
                                                  [&] { NettyHttpCarInfo(root).NettyClientDataSync(); }, before, after);
        EXPECT_EQ(after, planned(before, after, plan));
        EXPECT_TRUE(plan.withoutRow.empty());
        // One slot per action, indexed by the enumerator's value. This holds only while the enum
        // keeps the order given at `actions`; a further action would need a further slot.
        std::vector<std::size_t> actions(5);
        for (const orlo::TablePlan &table : plan.tables) {
            for (const PlannedRow &row : table.rows) {
                ++actions[static_cast<std::size_t>(row.action)];
            }
        }
        std::string overwritten;
        for (const orlo::OverwrittenValue &value : replaced) {
            // Other columns are replaced too, but the label alone is enough to tell which write
            // lost. The order is that in which planSync reports them.
            if (lower(value.value.column) == "label") {
                overwritten += std::to_string(value.key) + " " + value.value.value + "; ";
            }
        }
        EXPECT_EQ(c.actions, actions);
        EXPECT_EQ(c.overwritten, overwritten);
    }
}

// A stored label that goes on behind a NUL byte (a reply's text never does) is read whole,
// so the plan sees that storing the reply's label changes it.
TEST_F(SyncPlanTest, AStoredTextWithANulByteIsComparedWhole) {
    const std::vector<CarShape> cars = {{12, "Car 1", {{501, "Door"}}}, {7, "Car 2", {{503, "Cab"}}}};
    tree(100, cars).NettyClientDataSync();
    // CHAR(0) puts the NUL inside the stored text. Read as a C string, both labels would look
    // equal to the reply's and the plan would wrongly say Unchanged.
    query("UPDATE ORLO_DB.CarData SET label=CONCAT('Car 2', CHAR(0), 'old') WHERE CarId=7");
    query("UPDATE ORLO_DB.DataSources SET label=CONCAT('Cab', CHAR(0)) WHERE dv_Id=503");
    const NettyHttpCarInfo root = tree(100, cars);
    Tables before, after;
    const orlo::SyncPlan plan = planThenStore([&] { return orlo::planSync(root); },
                                              [&] { NettyHttpCarInfo(root).NettyClientDataSync(); }, before, after);
    EXPECT_EQ(after, planned(before, after, plan));
    std::vector<std::string> changes;
    for (const orlo::TablePlan &table : plan.tables) {
        for (const PlannedRow &row : table.rows) {
            for (const orlo::ColumnChange &change : row.changes) {
                changes.push_back(table.table + " " + std::to_string(row.key) + " " + change.column + ": " +
                                  change.before + " -> " + change.after);
            }
        }
    }
    using namespace std::string_literals;
    // The s suffix keeps the full length of the literal; without it the text would end at the \0.
    // Comparing the whole list also shows that no other column is planned to change.
    EXPECT_EQ((std::vector<std::string>{"ORLO_DB.CarData 7 label: Car 2\0old -> Car 2"s,
                                        "ORLO_DB.DataSources 503 label: Cab\0 -> Cab"s}),
              changes);
    EXPECT_EQ((Rows{{"Car 2"}}), query("SELECT label FROM ORLO_DB.CarData WHERE CarId=7"));
}

TEST_F(SyncPlanTest, DeviceConfigurationPlanNamesTheIdsWithoutARow) {
    tree(100, {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}}}, {7, "Car 2", {{503, "Cab"}}}}).NettyClientDataSync();
    // Gives 502 exactly what its configuration will send, so it has to come out as Unchanged.
    query("UPDATE ORLO_DB.DataSources SET RecognitionRange='[1,2]', Play=1 WHERE dv_Id=502");
    auto config = [](int32_t dvId, const char *range, int32_t enable) {
        NettyHttpDeviceConfig c;
        c.dvId = dvId;
        c.attr1 = range;
        c.enableFlag = enable;
        return c;
    };
    // Covers a change (501), no change (502), ids with no row (777 and -5) and repeats (503 and
    // 777). For 503 the last configuration wins.
    const std::vector<NettyHttpDeviceConfig> configs = {
        config(501, "[0,0]", 1), config(502, "[1,2]", 1), config(777, "x", 1), config(503, "first", 1),
        config(503, "last", 0),  config(777, "y", 0),     config(-5, "", 0)};
    Tables before, after;
    const orlo::SyncPlan plan = planThenStore([&] { return orlo::planSync(configs); },
                                              [&] {
                                                  // Stored one at a time in list order, each from a
                                                  // copy, so that "last" is written over "first" as
                                                  // the plan assumes.
                                                  for (NettyHttpDeviceConfig c : configs) {
                                                      c.NettyClientDataSync();
                                                  }
                                              },
                                              before, after);
    EXPECT_EQ(after, planned(before, after, plan));
    // 777 is sent twice but listed once, and ids appear in the order they were first met.
    EXPECT_EQ((std::vector<int32_t>{777, -5}), plan.withoutRow);
    ASSERT_EQ(1u, plan.tables.size());
    const auto &rows = plan.tables[0].rows;
    // ASSERT, because the lines below index into the rows; they come in the order 501, 502, 503.
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(PlannedRow::Action::Update, rows[0].action);
    EXPECT_EQ(PlannedRow::Action::Unchanged, rows[1].action);
    // change() gives a null pointer for a column that does not change, so this must stop the test
    // before the next line dereferences it.
    ASSERT_NE(nullptr, rows[2].change("RecognitionRange"));
    EXPECT_EQ("last", rows[2].change("RecognitionRange")->after);
    // The first configuration for 503 sends 1 in between, but the plan compares the stored value
    // with the final one.
    EXPECT_EQ(nullptr, rows[2].change("Play")); // 0 before, 0 after
}

TEST_F(SyncPlanTest, AppendedEntriesArePlannedWithTheValuesStored) {
    NettyHttpCrowdingDegreeConfig entry;
    entry.addTime = "2026-01-01 00:00:00";
    entry.configId = 12;
    entry.conKey = "crowding.level";
    // The apostrophe has to be escaped in the statement, yet plan and table must both show the
    // plain text.
    entry.conValue = "it's 30-70";
    NettyHttpPeakValleyConfig period;
    period.pvcId = -3;
    period.startTime = "07:00";
    period.endTime = "09:00";
    period.timeType = 1;
    // The lambdas capture `entry` and `period` by reference, so both must outlive the cases.
    // `select` has to name its columns in the order the plan lists its values, as rows are
    // compared cell by cell.
    struct Case {
        const char *name;
        std::function<orlo::SyncPlan()> plan;
        std::function<void()> store;
        std::string select;
    };
    const Case cases[] = {
        {"crowding degree",
         [&] {
             // The same entry twice: appending does not merge equal entries, so two inserts are
             // planned and two rows stored.
             return orlo::planSync(std::vector<NettyHttpCrowdingDegreeConfig>{entry, entry});
         },
         [&] {
             for (int i = 0; i < 2; ++i) {
                 NettyHttpCrowdingDegreeConfig(entry).NettyClientDataSync();
             }
         },
         "SELECT addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, appId, configId, conKey, conValue, "
         "active, remark FROM ORLO_DB.SystemConfig ORDER BY id"},
        {"peak valley", [&] { return orlo::planSync(std::vector<NettyHttpPeakValleyConfig>{period}); },
         [&] { NettyHttpPeakValleyConfig(period).NettyClientDataSync(); },
         "SELECT addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, appId, pvcId, startTime, endTime, "
         "timeType, remark FROM ORLO_DB.PeakValleyConfig ORDER BY id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tables before, after;
        const orlo::SyncPlan plan = planThenStore(c.plan, c.store, before, after);
        ASSERT_EQ(1u, plan.tables.size());
        // Inside this loop the name hides the function planned(), which cannot serve here: the
        // snapshots do not cover the tables these entries go to.
        orlo::test::Rows planned;
        for (const PlannedRow &row : plan.tables[0].rows) {
            EXPECT_EQ(PlannedRow::Action::Insert, row.action);
            planned.emplace_back();
            for (const orlo::ColumnValue &value : row.values) {
                planned.back().push_back(value.value);
            }
        }
        // Reads the whole table, so it counts on the fixture having emptied it; ORDER BY id
        // returns the rows in the order they were appended.
        EXPECT_EQ(query(c.select), planned);
        EXPECT_EQ(before, after); // no topology table is touched
    }
}

} // namespace
