// Loading the schema over a database made by release 0.1.0, on a server of the test's own:
// the columns become what a new install makes, every row stays as it was, and loading it
// once more changes nothing.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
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

// Every table the schema made.
std::vector<TableRows> contents() {
    std::vector<TableRows> all;
    for (const auto &row : query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA='ORLO_DB' "
                                 "AND TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME")) {
        all.push_back(orlo::test::tableRows(row.at(0)));
    }
    return all;
}

// `now` without the columns that `before` did not have.
TableRows withColumnsOf(const TableRows &before, const TableRows &now) {
    std::vector<std::string> added;
    for (const std::string &column : now.columns) {
        if (std::find(before.columns.begin(), before.columns.end(), column) == before.columns.end()) {
            added.push_back(column);
        }
    }
    return orlo::test::without(now, added);
}

// Where each surrogate key of `tables` goes on.
Rows nextKeys(const std::vector<TableRows> &tables) {
    Rows keys;
    for (const TableRows &table : tables) {
        keys.push_back(query("SELECT TABLE_NAME, AUTO_INCREMENT FROM information_schema.TABLES "
                             "WHERE TABLE_SCHEMA='ORLO_DB' AND TABLE_NAME='" +
                             table.table + "'")
                           .at(0));
    }
    return keys;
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
    load(server, ORLO_TEST_EARLIER_ROWS);
    const std::vector<TableRows> tables = contents();
    std::size_t rows = 0;
    for (const TableRows &table : tables) {
        rows += table.rows.size();
    }
    ASSERT_EQ(12u, rows);
    const Rows keys = nextKeys(tables);

    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("schema loaded " + std::to_string(pass) + " time(s) over the earlier one");
        load(server, ORLO_TEST_SCHEMA);
        EXPECT_EQ("", orlo::test::difference(newInstall, definitions()));
        // Columns and tables the schema adds are the definitions' to check; the earlier ones
        // keep every value.
        for (const TableRows &table : tables) {
            EXPECT_EQ("", orlo::test::difference(table, withColumnsOf(table, orlo::test::tableRows(table.table))));
        }
        EXPECT_EQ(keys, nextKeys(tables));
    }

    // What the earlier columns refused now fits.
    NettyHttpCarInfo root;
    ASSERT_TRUE(root.jsonToObject(orlo::test::parse(orlo::test::smallTreeJson())));
    root.children[0].label = repeated("中", 21845);
    EXPECT_TRUE(root.NettyClientDataSync());
    EXPECT_EQ((Rows{{"65535"}}), query("SELECT LENGTH(label) FROM ORLO_DB.CarData WHERE CarId = 12"));
}

} // namespace
