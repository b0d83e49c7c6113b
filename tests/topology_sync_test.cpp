// Storing a topology tree: TrainInfo, CarData and DataSources of the private server follow
// the tree, statement by statement.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "SyncPlan.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"

using orlo::test::CarShape;
using orlo::test::changed;
using orlo::test::DeviceShape;
using orlo::test::query;
using orlo::test::Rows;
using orlo::test::snapshot;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks how storing a parsed topology tree changes three tables of a real database server, by the
// SQL the server logged and by the rows left behind. A test builds JSON, readTree parses it into a
// NettyHttpCarInfo, and NettyClientDataSync sends the statements; GeneralLog, columns and snapshot
// supply what is compared. The tables are shared state that lasts from one sync to the next within
// a test, so the loops over cases reset and reseed them first. A parse failure in readTree is
// recorded but does not stop the test, which goes on with whatever root then holds.
NettyHttpCarInfo readTree(const std::string &json) {
    NettyHttpCarInfo root;
    EXPECT_TRUE(root.jsonToObject(orlo::test::parse(json)));
    return root;
}

// The named columns of every row of ORLO_DB.`table`, by key.
Rows columns(const char *table, const std::vector<std::string> &names) {
    // Values come back as text and rows in numeric key order, not tree order: car 7 is listed
    // before car 12 although the small tree sends 12 first. Expected rows have to be written the
    // same way.
    return orlo::test::columns(orlo::test::tableRows(table), names);
}

// What these tests know of each row; other columns are some other writer's.
const std::vector<std::string> kTrainColumns = {"carId", "carCode", "carName", "enableFlag"};
// Expected rows list their values in exactly this order. NoLoad, DynamicLoad, Grade and Num are
// not set by a sync: a new car shows 0 in them. PId holds the train's id and carriageCode the
// car's own.
const std::vector<std::string> kCarColumns = {"CarId",   "NoLoad",     "DynamicLoad", "Grade",
                                              "Num",     "label",      "PId",         "enableFlag",
                                              "addTime", "updateTime", "carriageCode"};
// Num, Play and RecognitionRange stay as they are when a sync updates a row; a newly inserted
// source shows 0, 0 and an empty text.
const std::vector<std::string> kSourceColumns = {"dv_Id",   "CarId",      "Uri", "PId", "label", "IP",
                                                 "addTime", "updateTime", "Del", "Num", "Play",  "RecognitionRange"};

// A car and a video source that no tree of these tests sends.
void seedStaleRows() {
    query("INSERT INTO ORLO_DB.CarData(CarId, label) VALUES (99, 'stale car')");
    // Del is left out and reads 0 until a sync marks the row. The source outlives its car: once
    // car 99 is deleted, row 900 still names it and only its Del turns to 1.
    query("INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, label, Play) VALUES (900, 99, 'stale source', 1)");
}

class TopologySync : public orlo::test::DatabaseTest {};

TEST_F(TopologySync, FirstRunInsertsAndASecondRunUpdatesToTheSameTables) {
    NettyHttpCarInfo root = readTree(orlo::test::smallTreeJson());

    orlo::test::GeneralLog first;
    EXPECT_TRUE(root.NettyClientDataSync());
    // The pinned list fixes both the text and the order of the statements, so a change to either
    // in the sync means changing that list too. The failure test below compares against the same
    // list.
    orlo::test::expectStatements("topology-insert", first.statements());

    const std::vector<orlo::test::TableRows> rows = snapshot();
    EXPECT_EQ((Rows{{"100", "L5-01", "Line 5", "1"}}), columns("TrainInfo", kTrainColumns));
    EXPECT_EQ((Rows{{"7", "0", "0", "0", "0", "Car 2", "train-100", "1", "2026-01-05 08:00:00", "2026-01-06 09:00:00",
                     "car-7"},
                    {"12", "0", "0", "0", "0", "Car 1", "train-100", "1", "2026-01-05 08:00:00", "2026-01-06 09:00:00",
                     "car-12"}}),
              columns("CarData", kCarColumns));
    // Filed under the car that holds them, not the record's own carId 999.
    EXPECT_EQ((Rows{{"501", "12", "rtsp://cam-501/main", "car-12", "Door", "ip-501", "2026-02-01 10:00:00",
                     "2026-02-02 11:00:00", "0", "0", "0", ""},
                    {"502", "12", "rtsp://cam-502/main", "car-12", "Aisle", "ip-502", "2026-02-01 10:00:00",
                     "2026-02-02 11:00:00", "0", "0", "0", ""},
                    {"503", "7", "rtsp://cam-503/main", "car-7", "Cab", "ip-503", "2026-02-01 10:00:00",
                     "2026-02-02 11:00:00", "0", "0", "0", ""}}),
              columns("DataSources", kSourceColumns));

    orlo::test::GeneralLog second;
    EXPECT_TRUE(root.NettyClientDataSync());
    orlo::test::expectStatements("topology-update", second.statements());
    // The second run finds every row and updates it with the values it already has, so no table
    // may differ from the state after the inserts.
    EXPECT_EQ("", orlo::test::difference(rows, snapshot()));

    // The devices' credentials were read, and went nowhere.
    ASSERT_EQ("pw-501-s3cret", root.children[0].children[0].attr.devicePassWord);
    // The assertion above makes this check meaningful: the password did reach the parsed object,
    // so its absence from both logs is not owed to a reply that lacked one.
    for (const orlo::test::GeneralLog *log : {&first, &second}) {
        for (const std::string &statement : log->statements()) {
            EXPECT_THAT(statement, Not(HasSubstr("s3cret"))) << statement;
            EXPECT_THAT(statement, Not(HasSubstr("operator-"))) << statement;
        }
    }
}

TEST_F(TopologySync, RemovalsFollowTheIdsOfTheTree) {
    // The two statement texts are compared whole. With no ids to keep they carry no WHERE at all,
    // since MySQL rejects an empty NOT IN ().
    struct Case {
        const char *name;
        std::vector<CarShape> cars;
        const char *carRemoval;
        const char *sourceMarking;
        Rows carIdsAndLabels;
        Rows sourceIdsCarsAndDel;
    };
    // In "repeated ids" the last occurrence wins: car 12 ends as "second 12", device 41 moves from
    // car 12 to 7, and 42 from 7 to 12. The id lists still repeat each id as often as the tree
    // does. The lowest id is written as -2147483647 - 1 because 2147483648 is already too large
    // for a 32-bit int before the minus applies.
    const Case cases[] = {
        {"no car", {}, "DELETE FROM ORLO_DB.CarData", "UPDATE ORLO_DB.DataSources SET Del=1", {}, {{"900", "99", "1"}}},
        {"cars without devices",
         {{5, "five", {}}},
         "DELETE FROM ORLO_DB.CarData WHERE carId NOT IN (5)",
         "UPDATE ORLO_DB.DataSources SET Del=1",
         {{"5", "five"}},
         {{"900", "99", "1"}}},
        {"repeated ids",
         {{12, "first 12", {{41, "a"}}}, {7, "seven", {{41, "b"}, {42, "c"}}}, {12, "second 12", {{42, "d"}}}},
         "DELETE FROM ORLO_DB.CarData WHERE carId NOT IN (12,7,12)",
         "UPDATE ORLO_DB.DataSources SET Del=1 WHERE dv_Id NOT IN (41,41,42,42)",
         {{"7", "seven"}, {"12", "second 12"}},
         {{"41", "7", "0"}, {"42", "12", "0"}, {"900", "99", "1"}}},
        {"extreme ids",
         {{-3, "minus three", {{-2147483647 - 1, "lowest"}}}, {2147483647, "highest", {{0, "zero"}, {-8, "m8"}}}},
         "DELETE FROM ORLO_DB.CarData WHERE carId NOT IN (-3,2147483647)",
         "UPDATE ORLO_DB.DataSources SET Del=1 WHERE dv_Id NOT IN (-2147483648,0,-8)",
         {{"-3", "minus three"}, {"2147483647", "highest"}},
         {{"-2147483648", "-3", "0"}, {"-8", "2147483647", "0"}, {"0", "2147483647", "0"}, {"900", "99", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        seedStaleRows();
        NettyHttpCarInfo root = readTree(orlo::test::treeJson(100, c.cars));
        // Counts occurrences, not distinct ids, because a repeated device is looked up and written
        // again each time. "repeated ids" gives 1 + 2 + 1 = 4.
        std::size_t devices = 0;
        for (const CarShape &car : c.cars) {
            devices += car.devices.size();
        }

        orlo::test::GeneralLog log;
        EXPECT_TRUE(root.NettyClientDataSync());
        std::vector<std::string> statements = log.statements();
        // A lookup and a write for the train, for each car and for each device, plus one car
        // removal and one source marking. With 3 cars and 4 devices that is 2 + 6 + 1 + 8 + 1 =
        // 18, with the removal at index 8. This has to be an ASSERT, as the indexing below relies
        // on the length.
        ASSERT_EQ(2 + 2 * c.cars.size() + 1 + 2 * devices + 1, statements.size());
        EXPECT_EQ(orlo::syncStatements(root), statements.size());
        EXPECT_EQ(c.carRemoval, statements[2 + 2 * c.cars.size()]);
        EXPECT_EQ(c.sourceMarking, statements.back());

        EXPECT_EQ(c.carIdsAndLabels, columns("CarData", {"CarId", "label"}));
        EXPECT_EQ(c.sourceIdsCarsAndDel, columns("DataSources", {"dv_Id", "CarId", "Del"}));
        EXPECT_EQ((Rows{{"100", "L5-01", "Line 5", "1"}}), columns("TrainInfo", kTrainColumns));
    }
}

TEST_F(TopologySync, RowsKeepWhatOtherWritersSetAcrossChangedTrees) {
    EXPECT_TRUE(readTree(orlo::test::smallTreeJson()).NettyClientDataSync());
    query("UPDATE ORLO_DB.CarData SET NoLoad=3, DynamicLoad=4, Grade=5, Num=6 WHERE CarId=12");
    query("UPDATE ORLO_DB.DataSources SET Play=1, RecognitionRange='[[0,0],[1,1]]', Num=2 WHERE dv_Id=502");
    // Taken after the two updates, so it holds the settings of 502 that both later syncs must
    // leave alone.
    const orlo::test::TableRows before = orlo::test::tableRows("DataSources");

    // 502 moves from car 12 to the new car 8, 503 and car 7 are no longer sent.
    EXPECT_TRUE(readTree(orlo::test::treeJson(
                             100, {{12, "Car 1 again", {{501, "Door"}}}, {8, "Car 3", {{502, "Aisle moved"}}}}))
                    .NettyClientDataSync());
    // Car 12 keeps 3, 4, 5, 6 while its label changes; car 8 is new and starts at 0; car 7 is
    // deleted.
    EXPECT_EQ((Rows{{"8", "0", "0", "0", "0", "Car 3", "train-100", "1", "2026-01-05 08:00:00", "2026-01-06 09:00:00",
                     "car-8"},
                    {"12", "3", "4", "5", "6", "Car 1 again", "train-100", "1", "2026-01-05 08:00:00",
                     "2026-01-06 09:00:00", "car-12"}}),
              columns("CarData", kCarColumns));
    // The inner call edits row 502, the outer one marks 503. All else must equal the earlier read,
    // including Play, Num and RecognitionRange of 502.
    const orlo::test::TableRows moved = changed(
        changed(before, "502", {{"CarId", "8"}, {"PId", "car-8"}, {"label", "Aisle moved"}}), "503", {{"Del", "1"}});
    EXPECT_EQ("", orlo::test::difference(moved, orlo::test::tableRows("DataSources")));

    // Sent again, 503 loses its mark and 502 goes back to car 12 with its settings.
    EXPECT_TRUE(readTree(orlo::test::smallTreeJson()).NettyClientDataSync());
    // A dropped source is only marked, never deleted, so sending it again restores the row in
    // full. Cars are really deleted, so settings on a car that a tree leaves out would be lost.
    EXPECT_EQ("", orlo::test::difference(before, orlo::test::tableRows("DataSources")));
    EXPECT_EQ((Rows{{"7", "0", "0", "0", "0"}, {"12", "3", "4", "5", "6"}}),
              columns("CarData", {"CarId", "NoLoad", "DynamicLoad", "Grade", "Num"}));
}

TEST_F(TopologySync, QuotesMarksAndBackslashesAreStoredExactly) {
    NettyHttpCarInfo root = readTree(orlo::test::treeJson(100, {{12, "Car 1", {{501, "Door"}}}}));
    // The fields are set on the parsed object, so the odd characters reach the SQL step without
    // passing through JSON escaping.
    root.attr.carName = "O'Reilly's ?";
    root.attr.carCode = "L5\\'01?";
    NettyHttpCarDevData &car = root.children[0];
    car.label = "it's '?'";
    // Reaches only the car's carriageCode. The device's PId is still expected to be "car-12", as
    // it comes from the device's own record and not from the car holding it.
    car.id = "?";
    CarBasicData &device = car.children[0];
    device.label = "a?b'c\nd";
    // Here "\\n" is a backslash followed by the letter n, while the label above holds a real line
    // break; each must come back as it was.
    device.attr.stream = "rtsp://cam/?a='1'&b=\\n";
    device.attr.localIp = "?'";
    const Rows expectedTrains = {{"100", "L5\\'01?", "O'Reilly's ?", "1"}};
    const Rows expectedCars = {{"12", "it's '?'", "train-100", "?"}};
    const Rows expectedSources = {{"501", "12", "rtsp://cam/?a='1'&b=\\n", "car-12", "a?b'c\nd", "?'", "0"}};
    // The same tree is stored twice: the first pass inserts the rows, the second finds and updates
    // them, so both kinds of write meet the special characters.
    for (const char *run : {"insert", "update"}) {
        SCOPED_TRACE(run);
        EXPECT_TRUE(root.NettyClientDataSync());
        EXPECT_EQ(expectedTrains, columns("TrainInfo", kTrainColumns));
        EXPECT_EQ(expectedCars, query("SELECT CarId, label, PId, carriageCode FROM ORLO_DB.CarData"));
        EXPECT_EQ(expectedSources, query("SELECT dv_Id, CarId, Uri, PId, label, IP, Del FROM ORLO_DB.DataSources"));
    }
}

TEST_F(TopologySync, AnotherTrainAddsItsOwnRowAndTakesOverTheCars) {
    EXPECT_TRUE(readTree(orlo::test::smallTreeJson()).NettyClientDataSync());
    NettyHttpCarInfo other = readTree(orlo::test::treeJson(200, {{21, "Car A", {}}}));
    other.attr.carName = "Line 6";
    EXPECT_TRUE(other.NettyClientDataSync());
    // Train rows are added and never removed, whereas cars and sources are handled without regard
    // to the train: cars 12 and 7 go because only 21 is sent, and with no devices in the tree all
    // three sources are marked.
    EXPECT_EQ((Rows{{"100", "L5-01", "Line 5", "1"}, {"200", "L5-01", "Line 6", "1"}}),
              columns("TrainInfo", kTrainColumns));
    EXPECT_EQ((Rows{{"21"}}), columns("CarData", {"CarId"}));
    EXPECT_EQ((Rows{{"1"}, {"1"}, {"1"}}), columns("DataSources", {"Del"}));
}

// The server refuses one statement: what ran before stays, nothing after it runs, and a
// rerun once the cause is gone ends where an uninterrupted run ends.
class TopologySyncFailure : public TopologySync {
protected:
    // A failed ASSERT leaves the test body before its own DROP TRIGGER, and the trigger would then
    // refuse writes in later tests.
    void TearDown() override { query("DROP TRIGGER IF EXISTS ORLO_DB.refuse_one"); }
};

TEST_F(TopologySyncFailure, RerunAfterAFailureEndsLikeAnUninterruptedRun) {
    // statementsRun includes the refused statement, because the server logs it before it fails.
    struct Case {
        const char *name;
        const char *trigger;
        const char *message;
        std::size_t statementsRun;
        Rows carIds;
        Rows sourceIdsAndDel;
    };
    // The small tree sends cars 12 and 7, then devices 501, 502 and 503. Statements 1-2 are the
    // train, 3-6 the cars, 7 the removal, 8-9 device 501 and 10-11 device 502, hence 6, 11 and 7.
    // The removal trigger fires per row, so it needs the stale car 99 to have something to refuse.
    const Case cases[] = {
        {"second car insert",
         "CREATE TRIGGER ORLO_DB.refuse_one BEFORE INSERT ON ORLO_DB.CarData FOR EACH ROW "
         "IF NEW.CarId = 7 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'car 7 refused'; END IF",
         "car 7 refused",
         6,
         {{"12"}, {"99"}},
         {{"900", "0"}}},
        {"second device insert",
         "CREATE TRIGGER ORLO_DB.refuse_one BEFORE INSERT ON ORLO_DB.DataSources FOR EACH ROW "
         "IF NEW.dv_Id = 502 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'device 502 refused'; END IF",
         "device 502 refused",
         11,
         {{"7"}, {"12"}},
         {{"501", "0"}, {"900", "0"}}},
        {"car removal",
         "CREATE TRIGGER ORLO_DB.refuse_one BEFORE DELETE ON ORLO_DB.CarData FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no deleting'",
         "no deleting",
         7,
         {{"7"}, {"12"}, {"99"}},
         {{"900", "0"}}},
    };
    NettyHttpCarInfo root = readTree(orlo::test::smallTreeJson());
    seedStaleRows();
    EXPECT_TRUE(root.NettyClientDataSync());
    const std::vector<orlo::test::TableRows> uninterrupted = snapshot();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        seedStaleRows();
        query(c.trigger);

        orlo::test::GeneralLog log;
        EXPECT_THAT([&] { root.NettyClientDataSync(); }, orlo::test::throwsSql(c.message));
        // The server also logs the trigger's own SIGNAL, which no client sent.
        std::vector<std::string> statements;
        for (const std::string &statement : log.statements()) {
            if (statement.rfind("SIGNAL ", 0) != 0) {
                statements.push_back(statement);
            }
        }
        ASSERT_EQ(c.statementsRun, statements.size()) << ::testing::PrintToString(statements);
        const std::vector<std::string> insertRun = orlo::test::pinnedStatements("topology-insert");
        // The pinned inserts apply although stale rows are present, since ids 99 and 900 appear in
        // no statement. What ran must be an exact prefix of that list.
        EXPECT_EQ(std::vector<std::string>(insertRun.begin(), insertRun.begin() + c.statementsRun), statements);
        EXPECT_EQ((Rows{{"100", "L5-01", "Line 5", "1"}}), columns("TrainInfo", kTrainColumns));
        EXPECT_EQ(c.carIds, columns("CarData", {"CarId"}));
        EXPECT_EQ(c.sourceIdsAndDel, columns("DataSources", {"dv_Id", "Del"}));

        query("DROP TRIGGER ORLO_DB.refuse_one");
        EXPECT_TRUE(root.NettyClientDataSync());
        // The rerun updates the rows the broken run left, inserts the rest and then does the
        // removal and marking, so it ends in the same state.
        EXPECT_EQ("", orlo::test::difference(uninterrupted, snapshot()));
    }
}

} // namespace
