// Loading the schema over a database made by release 0.1.0, on a server of the test's own:
// the columns become what a new install makes, every row stays as it was, and loading it
// once more changes nothing.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "PrivateServer.h"
#include "TableRows.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"

using orlo::test::query;
using orlo::test::Rows;
using orlo::test::TableRows;

namespace {

void client(const orlo::test::PrivateServer &server, const std::string &arguments) {
    const std::string command = "mariadb --no-defaults --default-character-set=utf8mb4 --socket='" + server.socket() +
                                "' --user='" + getpwuid(geteuid())->pw_name + "' " + arguments;
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

void load(const orlo::test::PrivateServer &server, const std::string &schema) { client(server, "<'" + schema + "'"); }

std::string repeated(const std::string &unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += unit;
    }
    return s;
}

// Column and table definitions of ORLO_DB, each column by its table and name, so that a
// failure shows only the definitions that differ.
std::vector<TableRows> definitions() {
    const std::vector<std::string> columnFields = {"column",         "ORDINAL_POSITION", "COLUMN_TYPE",
                                                   "IS_NULLABLE",    "COLUMN_DEFAULT",   "CHARACTER_SET_NAME",
                                                   "COLLATION_NAME", "COLUMN_KEY",       "EXTRA"};
    const Rows columns = query("SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME), ORDINAL_POSITION, COLUMN_TYPE, "
                               "IS_NULLABLE, COLUMN_DEFAULT, CHARACTER_SET_NAME, COLLATION_NAME, COLUMN_KEY, EXTRA "
                               "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='ORLO_DB' "
                               "ORDER BY TABLE_NAME, ORDINAL_POSITION");
    const Rows tables = query("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
                              "WHERE TABLE_SCHEMA='ORLO_DB' ORDER BY TABLE_NAME");
    return {{"COLUMNS", columnFields, "column", columns},
            {"TABLES", {"TABLE_NAME", "ENGINE", "TABLE_COLLATION"}, "TABLE_NAME", tables}};
}

const char *const kTables[] = {"TrainInfo", "CarData", "DataSources", "SystemConfig", "PeakValleyConfig"};

std::vector<TableRows> contents() {
    std::vector<TableRows> all;
    for (const char *table : kTables) {
        all.push_back(orlo::test::tableRows(table));
    }
    return all;
}

// Where each surrogate key goes on.
Rows nextKeys() {
    return query("SELECT TABLE_NAME, AUTO_INCREMENT FROM information_schema.TABLES "
                 "WHERE TABLE_SCHEMA='ORLO_DB' ORDER BY TABLE_NAME");
}

// Rows the way release 0.1.0 wrote them, several texts as wide as its columns allowed.
void fillAsTheEarlierRelease() {
    NettyHttpCarInfo root;
    ASSERT_TRUE(root.jsonToObject(orlo::test::parse(
        orlo::test::treeJson(100, {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}}}, {7, "Car 2", {{503, "Cab"}}}}))));
    root.attr.carName = repeated("中", 255);
    root.attr.carCode = repeated("'", 255);
    root.children[0].label = repeated("😀", 255);
    root.children[0].attr.addTime = repeated("é", 64);
    root.children[1].children[0].attr.stream = "rtsp://" + repeated("ü", 2041);
    ASSERT_TRUE(root.NettyClientDataSync());
    // A car and a source that the next tree no longer holds: the car goes, the source is marked.
    query("INSERT INTO ORLO_DB.CarData(CarId, NoLoad, DynamicLoad, Grade, Num, label) VALUES (99, 1, 2, 3, 4, 'old')");
    query("INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, label, Play) VALUES (900, 99, 'old source', 1)");
    ASSERT_TRUE(root.NettyClientDataSync());

    NettyHttpDeviceConfig range;
    range.dvId = 502;
    range.enableFlag = 1;
    range.attr1 = "[[0,0],[640,0],[640,360]]";
    ASSERT_TRUE(range.NettyClientDataSync());

    for (int i = 0; i < 3; ++i) {
        NettyHttpCrowdingDegreeConfig entry;
        entry.addTime = "2026-03-01 08:00:0" + std::to_string(i);
        entry.configId = 10 + i;
        entry.conKey = "crowding.level." + std::to_string(i);
        entry.conValue = repeated("0.85;", 1000);
        entry.attr1 = repeated("中", 1024);
        entry.active = repeated("a", 64);
        ASSERT_TRUE(entry.NettyClientDataSync());

        NettyHttpPeakValleyConfig period;
        period.pvcId = 900 + i;
        period.startTime = "07:0" + std::to_string(i);
        period.endTime = repeated("9", 64);
        period.remark = repeated("\\'\n", 341);
        ASSERT_TRUE(period.NettyClientDataSync());
    }
    // A gap in the surrogate keys, which must stay a gap.
    query("DELETE FROM ORLO_DB.SystemConfig WHERE configId = 11");
}

TEST(SchemaUpgrade, OverTheEarlierReleaseWidensColumnsAndKeepsEveryRow) {
    orlo::test::initPool();
    if (!orlo::test::onMariaDB()) {
        GTEST_SKIP() << "MySQL: release 0.1.0's schema never loaded there (its TEXT column has a literal default), "
                        "so there is no install of it to upgrade";
    }
    orlo::test::PrivateServer server;
    server.initPool();
    const std::vector<TableRows> newInstall = definitions();

    client(server, "-e 'DROP DATABASE ORLO_DB'");
    load(server, ORLO_TEST_EARLIER_SCHEMA);
    ASSERT_NE("", orlo::test::difference(newInstall, definitions()));
    fillAsTheEarlierRelease();
    const std::vector<TableRows> tables = contents();
    std::size_t rows = 0;
    for (const TableRows &table : tables) {
        rows += table.rows.size();
    }
    ASSERT_EQ(12u, rows);
    const Rows keys = nextKeys();

    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("schema loaded " + std::to_string(pass) + " time(s) over the earlier one");
        load(server, ORLO_TEST_SCHEMA);
        EXPECT_EQ("", orlo::test::difference(newInstall, definitions()));
        for (const TableRows &table : tables) {
            EXPECT_EQ("", orlo::test::difference(table, orlo::test::tableRows(table.table)));
        }
        EXPECT_EQ(keys, nextKeys());
    }

    // What the earlier columns refused now fits.
    NettyHttpCarInfo root;
    ASSERT_TRUE(root.jsonToObject(orlo::test::parse(orlo::test::smallTreeJson())));
    root.children[0].label = repeated("中", 21845);
    EXPECT_TRUE(root.NettyClientDataSync());
    EXPECT_EQ((Rows{{"65535"}}), query("SELECT LENGTH(label) FROM ORLO_DB.CarData WHERE CarId = 12"));
}

} // namespace
