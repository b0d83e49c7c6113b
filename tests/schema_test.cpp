// Every column that a synchronisation writes a text into takes any valid UTF-8 text of up to
// 65535 bytes and gives it back byte for byte; a longer or invalid text is refused by the
// server and nothing of it is stored.
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"
#include "Util/SqlConnection.h"

using orlo::test::query;
using orlo::test::Rows;

namespace {

// Exactly `bytes` bytes of valid UTF-8 starting with `first`: ASCII only, or one-, two-,
// three- and four-byte characters mixed, with a quote and a backslash for the escaping.
std::string text(std::size_t bytes, bool multibyte, char first = 'A') {
    // One unit is 12 bytes in the mixed text (3 + 2 + 4 for the first three characters, then
    // quote, backslash and x) and 6 bytes in the ASCII one.
    const std::string unit = multibyte ? "中é😀'\\x" : "abc'\\x";
    std::string s(1, first);
    // Only whole units are appended, so no character is ever cut, and the dots below fill the
    // rest. For 65535 mixed bytes that is 1 + 5461 * 12 = 65533 bytes and two dots.
    while (s.size() + unit.size() <= bytes) {
        s += unit;
    }
    // The subtraction cannot wrap as long as `bytes` is at least 1, the size of `first` alone.
    return s + std::string(bytes - s.size(), '.');
}

// One text column and the way to write it. The tests reset the tables, call prepare, then store,
// and read the column back with stored(), so a case must leave exactly one row in its table after
// a single run.
struct Case {
    const char *table;
    const char *column;
    std::function<void(const std::string &)> store; // runs the synchronisation that writes the column
    bool upserts;                                   // a second run updates the row it inserted
    std::function<void()> prepare = [] {};          // rows the synchronisation needs
};

// A reply parsed into train 100 with one carriage, 12, holding one device, 501. The ids are the
// same on each call, so a second synchronisation meets the rows of the first. EXPECT_TRUE is used
// because the ASSERT macros return without a value and do not compile in a function that returns
// one.
NettyHttpCarInfo oneDeviceTree() {
    NettyHttpCarInfo root;
    EXPECT_TRUE(root.jsonToObject(orlo::test::parse(orlo::test::treeJson(100, {{12, "Car 1", {{501, "Door"}}}}))));
    return root;
}

// `field` picks one text out of the tree by reference, so that each run can build a fresh tree,
// overwrite just that text and synchronise the whole. The accessors must spell out their
// `std::string &` return type: without it a lambda returns a copy, which does not convert to this
// std::function.
Case topology(const char *table, const char *column, std::function<std::string &(NettyHttpCarInfo &)> field) {
    return {table, column,
            [field](const std::string &value) {
                NettyHttpCarInfo root = oneDeviceTree();
                field(root) = value;
                root.NettyClientDataSync();
            },
            true};
}

// For the configurations whose runs add a row instead of updating one, hence `upserts` is false
// and the tests store only once where they count rows. Config is deduced from the member pointer,
// and all its other fields keep their defaults.
template <class Config>
Case appended(const char *table, const char *column, std::string Config::*field) {
    return {table, column,
            [field](const std::string &value) {
                Config c;
                c.*field = value;
                c.NettyClientDataSync();
            },
            false};
}

std::vector<Case> cases() {
    using Car = NettyHttpCarInfo;
    using Crowding = NettyHttpCrowdingDegreeConfig;
    using Period = NettyHttpPeakValleyConfig;
    // at() throws when the tree has no such child, so a reply that failed to parse ends in an
    // exception and not in a read past the end.
    auto car = [](Car &r) -> NettyHttpCarDevData & { return r.children.at(0); };
    // The helpers are captured by value here and in the list below, because the cases are used
    // after this function has returned and its locals are gone.
    auto device = [car](Car &r) -> CarBasicData & { return car(r).children.at(0); };
    return {
        topology("TrainInfo", "carCode", [](Car &r) -> std::string & { return r.attr.carCode; }),
        topology("TrainInfo", "carName", [](Car &r) -> std::string & { return r.attr.carName; }),
        topology("CarData", "label", [car](Car &r) -> std::string & { return car(r).label; }),
        topology("CarData", "PId", [car](Car &r) -> std::string & { return car(r).pid; }),
        topology("CarData", "addTime", [car](Car &r) -> std::string & { return car(r).attr.addTime; }),
        topology("CarData", "updateTime", [car](Car &r) -> std::string & { return car(r).attr.updateTime; }),
        topology("CarData", "carriageCode", [car](Car &r) -> std::string & { return car(r).id; }),
        topology("DataSources", "Uri", [device](Car &r) -> std::string & { return device(r).attr.stream; }),
        topology("DataSources", "PId", [device](Car &r) -> std::string & { return device(r).pid; }),
        topology("DataSources", "label", [device](Car &r) -> std::string & { return device(r).label; }),
        topology("DataSources", "IP", [device](Car &r) -> std::string & { return device(r).attr.localIp; }),
        topology("DataSources", "addTime", [device](Car &r) -> std::string & { return device(r).attr.addTime; }),
        topology("DataSources", "updateTime", [device](Car &r) -> std::string & { return device(r).attr.updateTime; }),
        {"DataSources", "RecognitionRange",
         [](const std::string &value) {
             // The id has to be that of the row prepare inserts, 501: the tests expect a single
             // row holding the value after the run, so the run must write into that row.
             NettyHttpDeviceConfig c;
             c.dvId = 501;
             c.enableFlag = 1;
             c.attr1 = value;
             c.NettyClientDataSync();
         },
         true, [] { query("INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, label) VALUES (501, 12, 'Door')"); }},
        appended("SystemConfig", "addTime", &Crowding::addTime),
        appended("SystemConfig", "updateTime", &Crowding::updateTime),
        appended("SystemConfig", "attr1", &Crowding::attr1),
        appended("SystemConfig", "attr2", &Crowding::attr2),
        appended("SystemConfig", "attr3", &Crowding::attr3),
        appended("SystemConfig", "conKey", &Crowding::conKey),
        appended("SystemConfig", "conValue", &Crowding::conValue),
        appended("SystemConfig", "active", &Crowding::active),
        appended("SystemConfig", "remark", &Crowding::remark),
        appended("PeakValleyConfig", "addTime", &Period::addTime),
        appended("PeakValleyConfig", "updateTime", &Period::updateTime),
        appended("PeakValleyConfig", "attr1", &Period::attr1),
        appended("PeakValleyConfig", "attr2", &Period::attr2),
        appended("PeakValleyConfig", "attr3", &Period::attr3),
        appended("PeakValleyConfig", "startTime", &Period::startTime),
        appended("PeakValleyConfig", "endTime", &Period::endTime),
        appended("PeakValleyConfig", "remark", &Period::remark),
    };
}

// Each row's byte length and value of the case's column (every case leaves one row).
Rows stored(const Case &c) {
    // LENGTH counts bytes where CHAR_LENGTH would count characters, and the limit under test is in
    // bytes. There is no WHERE, so the result is right only after the tables were reset for this
    // case.
    return query(std::string("SELECT LENGTH(") + c.column + "), " + c.column + " FROM ORLO_DB." + c.table);
}

// Failure messages name lengths and beginnings, not 64 KiB of text.
std::string shown(const Rows &rows) {
    std::string out = std::to_string(rows.size()) + " row(s)";
    for (const auto &row : rows) {
        // substr counts bytes and accepts a value shorter than 24, so an empty or short cell is no
        // special case.
        out += "; " + row.at(0) + " bytes: " + row.at(1).substr(0, 24) + "...";
    }
    return out;
}

// Integers keep their type and keys; every other column the statements name is TEXT.
TEST(SchemaColumns, IdsAreIntegerKeysAndEveryTextIsText) {
    // This is a plain TEST without the database fixture, so it has to set up the pool itself
    // before the first query.
    orlo::test::initPool();
    struct Table {
        const char *name;
        const char *columns; // name type [key], in column order
    };
    // These strings are compared as a whole, so a column added to, moved in or removed from the
    // schema has to be changed here at the same position.
    const Table tables[] = {
        {"CarData", "CarId int PRI, NoLoad int, DynamicLoad int, Grade int, Num int, label text, PId text, "
                    "enableFlag int, addTime text, updateTime text, carriageCode text"},
        {"DataSources", "dv_Id int PRI, CarId int, Uri text, PId text, label text, IP text, addTime text, "
                        "updateTime text, Del int, Num int, Play int, RecognitionRange text"},
        {"PeakValleyConfig", "id int PRI auto_increment, addTime text, updateTime text, createBy int, updateBy int, "
                             "attr1 text, attr2 text, attr3 text, appId int, pvcId int, startTime text, "
                             "endTime text, timeType int, remark text"},
        {"SystemConfig", "id int PRI auto_increment, addTime text, updateTime text, createBy int, updateBy int, "
                         "attr1 text, attr2 text, attr3 text, appId int, configId int, conKey text, conValue text, "
                         "active text, remark text"},
        {"TrainInfo", "carId int PRI, carCode text, carName text, enableFlag int"},
    };
    for (const Table &t : tables) {
        SCOPED_TRACE(t.name);
        // DATA_TYPE leaves out the display width that COLUMN_TYPE has on some servers, as in
        // int(11), so one expectation serves them all.
        const Rows rows = query(std::string("SELECT COLUMN_NAME, DATA_TYPE, COLUMN_KEY, EXTRA FROM "
                                            "information_schema.COLUMNS WHERE TABLE_SCHEMA='ORLO_DB' AND "
                                            "TABLE_NAME='") +
                                t.name + "' ORDER BY ORDINAL_POSITION");
        std::string columns;
        for (const auto &row : rows) {
            columns += (columns.empty() ? "" : ", ") + row.at(0) + " " + row.at(1);
            // Cells 2 and 3 are the key and the extra, appended only when set: an id gives "id int
            // PRI auto_increment", a plain column just "remark text".
            for (std::size_t i = 2; i < row.size(); ++i) {
                // MySQL marks a default written as an expression, as the schema writes them.
                if (!row[i].empty() && row[i] != "DEFAULT_GENERATED") {
                    columns += " " + row[i];
                }
            }
        }
        EXPECT_EQ(t.columns, columns);
    }
}

// A column that a later release adds or changes is written twice, in CREATE TABLE for a new
// database and in an ALTER for an earlier one: both must say the same.
TEST(SchemaColumns, EachAlteredColumnIsDefinedAsItsTableCreatesIt) {
    std::ifstream in(ORLO_TEST_SCHEMA);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Comments go first, since a comma or semicolon inside one would end a definition or a
    // statement early in the patterns below.
    sql = std::regex_replace(sql, std::regex("--[^\n]*"), "");
    const auto squeezed = [](std::string s) { // one blank between words, none around
        s = std::regex_replace(s, std::regex("\\s+"), " ");
        return std::regex_replace(s, std::regex("^ | $"), "");
    };
    std::map<std::string, std::string> created; // "Table.column" -> its definition
    // The body may not contain a semicolon, which keeps a match within one statement instead of
    // running on to the ENGINE of a later table.
    const std::regex table("CREATE TABLE IF NOT EXISTS ORLO_DB\\.(\\w+) \\(([^;]*)\\) ENGINE");
    for (std::sregex_iterator t(sql.begin(), sql.end(), table), end; t != end; ++t) {
        // The match is copied into a named string because the iterators over it keep pointing into
        // that string; a temporary would be gone before the loop ends.
        const std::string body = (*t)[2];
        // One column per line, its definition ending at the first comma or line end. A line like
        // PRIMARY KEY (id) would be filed under the name PRIMARY, which does no harm: the map is
        // only asked for names found in the alterations.
        const std::regex column("\n\\s*(\\w+)\\s+([^,\n]*)");
        for (std::sregex_iterator c(body.begin(), body.end(), column); c != end; ++c) {
            created[(*t)[1].str() + "." + (*c)[1].str()] = squeezed((*c)[2]);
        }
    }
    // A schema file that cannot be opened reads as an empty text; this stops the test there
    // instead of letting the loops below find nothing to compare.
    ASSERT_GT(created.size(), 0u);
    const std::regex alter("ALTER TABLE ORLO_DB\\.(\\w+)([^;]*);");
    std::size_t altered = 0;
    for (std::sregex_iterator a(sql.begin(), sql.end(), alter), end; a != end; ++a) {
        const std::string body = (*a)[2];
        // A plain ADD COLUMN inside a quoted, prepared text does not match either form, so those
        // are left to the second loop.
        const std::regex change("(?:MODIFY COLUMN|ADD COLUMN IF NOT EXISTS)\\s+(\\w+)\\s+([^,]*)");
        for (std::sregex_iterator c(body.begin(), body.end(), change); c != end; ++c, ++altered) {
            const std::string name = (*a)[1].str() + "." + (*c)[1].str();
            SCOPED_TRACE(name);
            // It must be an ASSERT: operator[] below would otherwise insert an empty definition
            // for the unknown name.
            ASSERT_EQ(1u, created.count(name)) << "altered but not created";
            EXPECT_EQ(created[name], squeezed((*c)[2]));
        }
    }
    // Without this, a pattern that no longer fits the schema's wording would pass by matching
    // nothing.
    EXPECT_GT(altered, 0u);
    // MySQL has no ADD COLUMN IF NOT EXISTS: a column an old install lacks is added by a text
    // prepared only when information_schema lacks it. The text names the column the lookup
    // asks for and defines it as CREATE TABLE does; an ADD COLUMN in no form read here fails.
    std::size_t added = 0;
    // Groups 1 to 3 are the table, column and definition in the quoted text, where a quote is
    // written twice; groups 4 and 5 are the table and column of the lookup in the same statement.
    const std::regex prepared("'ALTER TABLE ORLO_DB\\.(\\w+) ADD COLUMN (\\w+) ((?:[^']|'')*)'[^;]*"
                              "TABLE_NAME\\s*=\\s*'(\\w+)'\\s+AND\\s+COLUMN_NAME\\s*=\\s*'(\\w+)'");
    for (std::sregex_iterator p(sql.begin(), sql.end(), prepared), end; p != end; ++p, ++added) {
        const std::string name = (*p)[1].str() + "." + (*p)[2].str();
        SCOPED_TRACE(name);
        EXPECT_EQ(name, (*p)[4].str() + "." + (*p)[5].str()) << "the lookup asks for another column";
        ASSERT_EQ(1u, created.count(name)) << "added but not created";
        // Doubled quotes are undone before comparing: DEFAULT ''x'' inside the quoted text is
        // DEFAULT 'x' in CREATE TABLE.
        EXPECT_EQ(created[name], squeezed(std::regex_replace((*p)[3].str(), std::regex("''"), "'")));
    }
    const std::regex anyAdd("ADD COLUMN"), ifNotExists("ADD COLUMN IF NOT EXISTS");
    const auto count = [&sql](const std::regex &r) {
        return static_cast<std::size_t>(
            std::distance(std::sregex_iterator(sql.begin(), sql.end(), r), std::sregex_iterator()));
    };
    // The first count includes the IF NOT EXISTS form. With two of those and three prepared texts
    // it must be five; a sixth ADD COLUMN written some other way breaks the equation.
    EXPECT_EQ(count(anyAdd), count(ifNotExists) + added);
}

class LongTexts : public orlo::test::DatabaseTest {};

// The cases cover every text column of the schema, as the server has it.
TEST_F(LongTexts, TheCasesAreEveryTextColumn) {
    // Comparing the sets works both ways: a new text column without a case fails, and so does a
    // case whose column is gone or no longer a text. The pattern '%text' also takes in tinytext,
    // mediumtext and longtext.
    std::set<std::string> columns, covered;
    for (const auto &row : query("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                                 "TABLE_SCHEMA='ORLO_DB' AND DATA_TYPE LIKE '%text'")) {
        columns.insert(row.at(0) + "." + row.at(1));
    }
    for (const Case &c : cases()) {
        covered.insert(std::string(c.table) + "." + c.column);
    }
    EXPECT_EQ(columns, covered);
}

TEST_F(LongTexts, EveryTextColumnTakesUpTo65535BytesByteForByte) {
    for (const Case &c : cases()) {
        // 256 is one more than a TINYTEXT or a VARCHAR(255) holds, and 65535 is the most a TEXT
        // holds, counted in bytes.
        for (std::size_t bytes : {256u, 4096u, 65535u}) {
            for (bool multibyte : {false, true}) {
                SCOPED_TRACE(std::string(c.table) + "." + c.column + ", " + std::to_string(bytes) +
                             (multibyte ? " bytes of mixed UTF-8" : " bytes of ASCII"));
                // Each combination starts from empty tables, as stored() reads the whole table and
                // one row is expected.
                orlo::test::resetTables();
                c.prepare();
                const std::string value = text(bytes, multibyte);
                c.store(value);
                Rows rows = stored(c);
                // EXPECT_TRUE on the comparison, not EXPECT_EQ, which would print both values in
                // full on failure.
                EXPECT_TRUE(rows == (Rows{{std::to_string(bytes), value}})) << shown(rows);
                if (c.upserts) {
                    // The second value has the same length and differs only in its first byte, so
                    // a second run that was silently ignored shows up as the old value.
                    const std::string changed = text(bytes, multibyte, 'B');
                    c.store(changed);
                    rows = stored(c);
                    EXPECT_TRUE(rows == (Rows{{std::to_string(bytes), changed}})) << shown(rows);
                }
            }
        }
    }
}

TEST_F(LongTexts, OneByteMoreOrInvalidUtf8IsRefusedAndNothingOfItStored) {
    // The expected message is a function of the case because the server names the column in it.
    struct Refused {
        const char *name;
        std::string value;
        std::function<std::string(const Case &)> message;
    };
    const Refused refused[] = {
        {"65536 bytes", text(65536, true),
         [](const Case &c) { return std::string("Data too long for column '") + c.column + "' at row 1"; }},
        {"invalid UTF-8", "bad \xff",
         [](const Case &c) {
             // byServer takes MariaDB's wording first and MySQL's second: the former names the
             // column with its database and table, the latter by itself.
             return "Incorrect string value: '\\xFF' for column " +
                    orlo::test::byServer(std::string("`ORLO_DB`.`") + c.table + "`.`" + c.column + "`",
                                         std::string("'") + c.column + "'") +
                    " at row 1";
         }},
    };
    for (const Case &c : cases()) {
        for (const Refused &r : refused) {
            // Both starting states are needed: a refused value must neither add a row nor cut
            // short or replace the value already there.
            for (bool overLongestRow : {false, true}) {
                SCOPED_TRACE(std::string(c.table) + "." + c.column + ", " + r.name +
                             (overLongestRow ? " over a row holding 65535 bytes" : " into empty tables"));
                orlo::test::resetTables();
                c.prepare();
                if (overLongestRow) {
                    c.store(text(65535, true));
                }
                // Taken after prepare and the optional first store, so that a row which prepare
                // inserted counts as unchanged and not as stored by the refused run.
                const Rows before = stored(c);
                // The exception has to reach the caller with the server's own text; a run that
                // swallowed the failure would fail here even if the table stayed as it was.
                EXPECT_THAT([&] { c.store(r.value); }, orlo::test::throwsSql(r.message(c)));
                const Rows after = stored(c);
                EXPECT_TRUE(before == after) << shown(after);
            }
        }
    }
}

} // namespace
