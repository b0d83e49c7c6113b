// Hostile texts in every text field that reaches a statement: a value is stored byte for
// byte as read, or the server refuses the one statement (invalid text, too wide for its
// column); it never changes what a statement does. A value read from a reply that is not
// UTF-8 is refused by the read, naming its member. Tried on a server in its own default mode
// and on one in NO_BACKSLASH_ESCAPES mode.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "PrivateServer.h"
#include "ReadError.h"
#include "Printed.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"

using orlo::test::hex;
using orlo::test::query;
using orlo::test::Rows;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each value is paired with the name that SCOPED_TRACE prints when it fails. The std::string with
// an explicit size of 3 keeps the text after the NUL, which a plain literal would lose, and the
// control-z literal is split in two because \x1ab would be read as one hex escape. The last entry
// has 65536 bytes, one more than the 65535 that tryAll allows a text column.
const std::vector<std::pair<const char *, std::string>> kHostile = {
    {"quote", "'"},
    {"quoted mark", "'?'"},
    {"backslash", "\\"},
    {"backslash quote", "\\'"},
    {"line comment", "x' -- "},
    {"block comment", "/* x */ '"},
    {"second statement", "'; DELETE FROM ORLO_DB.CarData; --"},
    {"control-z", "a\x1a"
                  "b"},
    {"nul inside", std::string("a\0b", 3)},
    {"breaks and double quote", "\n\r\t\""},
    {"wildcards", "%_"},
    {"invalid utf-8", "\xff\xfe"},
    {"bf 27", "\xbf\x27"},
    {"bf 5c 27", "\xbf\x5c\x27"},
    {"e5 5c 27", "\xe5\x5c\x27"},
    {"multi-byte utf-8", "\xc3\xa9\xe6\xbc\xa2\xe5\xad\x97\xf0\x9f\x9a\x82"},
    {"64 two-byte characters",
     [] {
         // 64 characters in 128 bytes. A column 64 characters wide takes this value and refuses
         // the next one of 65 characters, while a width counted in bytes would refuse both.
         std::string s;
         for (int i = 0; i < 64; ++i)
             s += "\xc3\xa9";
         return s;
     }()},
    {"65 two-byte characters",
     [] {
         std::string s;
         for (int i = 0; i < 65; ++i)
             s += "\xc3\xa9";
         return s;
     }()},
    {"64 KiB", std::string(65536, 'x')},
};

// Characters of valid UTF-8 text, or -1.
long utf8Length(const std::string &s) {
    // Walks the text one character at a time, so n counts lead bytes and i counts bytes. The
    // "multi-byte utf-8" value has lengths 2, 3, 3 and 4, which gives 4 characters from 12 bytes.
    // tryAll compares this count with the column width, and field() uses the -1 to know that a
    // read must fail.
    long n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        // Held as unsigned, because a plain char may be negative and the shifts and the 0x80
        // comparison below would then go wrong.
        unsigned char c = s[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Length 0 means that c cannot start a character, as with 0xbf or 0xff. The size check has
        // to come before the loop below, which reads up to s[i + len - 1]. Lead bytes 0xc0 and
        // 0xc1 could only encode ASCII in two bytes, so they are refused.
        if (!len || i + len > s.size() || (len == 2 && c < 0xc2)) {
            return -1;
        }
        for (std::size_t k = 1; k < len; ++k) {
            // A following byte must have the form 10xxxxxx. For e5 5c 27 the lead byte asks for
            // three bytes and three are there, but 5c & c0 is 40, so the text is invalid.
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
                return -1;
            }
        }
        i += len;
    }
    return n;
}

bool ascii(const std::string &s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// One text field and the cell it reaches: table, key of the row, column.
struct Field {
    std::string table, key, column;
    bool appends;    // a plain INSERT: tried on empty tables only
    bool updateOnly; // changes a row the baseline made: tried on stored baseline only
    // Stores the unaltered payload, so that tryAll knows the cells that every other column must
    // keep.
    std::function<void()> baseline;
    // Stores the field as read; false when the read refused it (nothing to store).
    std::function<bool(const std::string &value, std::string &asRead)> store;
};

// How a failed read names the member at `path`: "children[0].label".
std::string memberPath(const std::vector<std::string> &path) {
    // A step that starts with a digit is an array index and gets brackets, any other step is a
    // member name and gets a dot unless it comes first. The path children, 0, attr, addTime
    // becomes "children[0].attr.addTime". field() uses the same digit test to walk the document,
    // so the two must change together.
    std::string out;
    for (const std::string &step : path) {
        out += std::isdigit(static_cast<unsigned char>(step[0])) ? "[" + step + "]" : (out.empty() ? "" : ".") + step;
    }
    return out;
}

// Builds a Field from a JSON text, the path of the member to replace in it and an accessor to the
// same member in the read payload. An empty path stands for a member that the JSON does not carry.
// `before` prepares rows that the payload can only update, and giving one makes the field
// updateOnly.
template <typename Payload>
Field field(std::string table, std::string key, std::string column, std::string json, std::vector<std::string> path,
            std::function<std::string &(Payload &)> member, bool appends = false, std::function<void()> before = {}) {
    // Captures by copy, since the lambda lives on in the returned Field after the arguments are
    // gone. A null value gives the unaltered payload, and the result is empty only when a replaced
    // text was not valid UTF-8.
    auto make = [json, path, member](const std::string *value) {
        rapidjson::Document doc = orlo::test::parse(json);
        if (value && !path.empty()) {
            rapidjson::Value *v = &doc;
            for (const std::string &step : path) {
                v = std::isdigit(static_cast<unsigned char>(step[0])) ? &(*v)[std::stoi(step)] : &(*v)[step.c_str()];
            }
            // The explicit size keeps an embedded NUL in the value, and the allocator makes the
            // document hold its own copy.
            v->SetString(value->data(), static_cast<rapidjson::SizeType>(value->size()), doc.GetAllocator());
        }
        Payload p;
        const bool read = p.jsonToObject(doc);
        // Set after the read and so never checked by it. This is how invalid UTF-8 gets as far as
        // the server, which then has to refuse it.
        if (value && path.empty()) {
            member(p) = *value; // a field that no read assigns
        }
        // The read must fail and name exactly the replaced member. The empty result makes store
        // return false, and tryAll then checks that no statement was sent.
        if (value && !path.empty() && utf8Length(*value) < 0) {
            EXPECT_FALSE(read);
            EXPECT_EQ(memberPath(path) + ": bytes that are not UTF-8", orlo::lastReadError());
            return std::optional<Payload>();
        }
        EXPECT_TRUE(read);
        return std::optional<Payload>(std::move(p));
    };
    Field f{table, key, column, appends, bool(before), {}, {}};
    // The steps of `before` run first, because this payload changes a row that must already exist.
    // Dereferencing make(nullptr) is sound, as only a call with a value can come back empty.
    f.baseline = [make, before] {
        if (before) {
            before();
        }
        make(nullptr)->NettyClientDataSync();
    };
    f.store = [make, member](const std::string &value, std::string &asRead) {
        std::optional<Payload> p = make(&value);
        if (!p) {
            return false;
        }
        // Taken before the sync, which may throw: tryAll needs the text as read for a refused
        // value too, to tell which refusal to expect.
        asRead = member(*p);
        p->NettyClientDataSync();
        return true;
    };
    return f;
}

const char *const kEntry = orlo::test::kCrowdingEntry;
const char *const kPeriod = orlo::test::kPeakValleyPeriod;
// The id 502 is also the DataSources key under which fields() looks for the RecognitionRange cell.
const std::string kConfig = orlo::test::deviceConfigJson(502);

std::vector<Field> fields() {
    using Tree = NettyHttpCarInfo;
    using Entry = NettyHttpCrowdingDegreeConfig;
    using Period = NettyHttpPeakValleyConfig;
    const std::string tree = orlo::test::smallTreeJson();
    // The paths to the carriage and to its second child. They must lead to the same objects as the
    // accessors children[0] and `dev`, otherwise the value would be put in one member and read
    // back from another.
    const std::vector<std::string> car = {"children", "0"}, device = {"children", "0", "children", "1"};
    auto under = [](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    auto dev = [](Tree &t) -> CarBasicData & { return t.children[0].children[1]; };
    std::vector<Field> f = {
        field<Tree>("TrainInfo", "100", "carCode", tree, {"attr", "carCode"},
                    [](Tree &t) -> std::string & { return t.attr.carCode; }),
        field<Tree>("TrainInfo", "100", "carName", tree, {"attr", "carName"},
                    [](Tree &t) -> std::string & { return t.attr.carName; }),
        field<Tree>("CarData", "12", "label", tree, under(car, {"label"}),
                    [](Tree &t) -> std::string & { return t.children[0].label; }),
        field<Tree>("CarData", "12", "PId", tree, under(car, {"pid"}),
                    [](Tree &t) -> std::string & { return t.children[0].pid; }),
        field<Tree>("CarData", "12", "carriageCode", tree, under(car, {"id"}),
                    [](Tree &t) -> std::string & { return t.children[0].id; }),
        field<Tree>("CarData", "12", "addTime", tree, under(car, {"attr", "addTime"}),
                    [](Tree &t) -> std::string & { return t.children[0].attr.addTime; }),
        field<Tree>("CarData", "12", "updateTime", tree, under(car, {"attr", "updateTime"}),
                    [](Tree &t) -> std::string & { return t.children[0].attr.updateTime; }),
        field<Tree>("DataSources", "502", "Uri", tree, under(device, {"attr", "stream"}),
                    [dev](Tree &t) -> std::string & { return dev(t).attr.stream; }),
        field<Tree>("DataSources", "502", "PId", tree, under(device, {"pid"}),
                    [dev](Tree &t) -> std::string & { return dev(t).pid; }),
        field<Tree>("DataSources", "502", "label", tree, under(device, {"label"}),
                    [dev](Tree &t) -> std::string & { return dev(t).label; }),
        field<Tree>("DataSources", "502", "IP", tree, under(device, {"attr", "localIp"}),
                    [dev](Tree &t) -> std::string & { return dev(t).attr.localIp; }),
        field<Tree>("DataSources", "502", "addTime", tree, under(device, {"attr", "addTime"}),
                    [dev](Tree &t) -> std::string & { return dev(t).attr.addTime; }),
        field<Tree>("DataSources", "502", "updateTime", tree, under(device, {"attr", "updateTime"}),
                    [dev](Tree &t) -> std::string & { return dev(t).attr.updateTime; }),
        field<NettyHttpDeviceConfig>(
            "DataSources", "502", "RecognitionRange", kConfig, {"attr1"},
            [](NettyHttpDeviceConfig &c) -> std::string & { return c.attr1; }, false,
            [tree] {
                // The device configuration only updates, so the tree is synced first to create the
                // row 502 that it changes.
                NettyHttpCarInfo root;
                EXPECT_TRUE(root.jsonToObject(orlo::test::parse(tree)));
                root.NettyClientDataSync();
            }),
    };
    const std::vector<std::pair<const char *, std::string Entry::*>> entryFields = {
        {"addTime", &Entry::addTime},   {"updateTime", &Entry::updateTime}, {"conKey", &Entry::conKey},
        {"conValue", &Entry::conValue}, {"attr1", &Entry::attr1},           {"attr2", &Entry::attr2},
        {"attr3", &Entry::attr3},       {"active", &Entry::active},         {"remark", &Entry::remark}};
    for (const auto &[column, member] : entryFields) {
        // True for addTime, updateTime, conKey and conValue, whose JSON member has the name of the
        // column. The other five get an empty path, so field() assigns them directly after the
        // read.
        const bool read = std::string(column).rfind("attr", 0) != 0 && std::string(column) != "active" &&
                          std::string(column) != "remark";
        // The structured binding is copied into m because C++17 lambdas cannot capture a binding
        // by name. The closing `true` marks a plain INSERT, so tryAll skips the pass over a stored
        // row.
        f.push_back(field<Entry>(
            "SystemConfig", "1", column, kEntry, read ? std::vector<std::string>{column} : std::vector<std::string>{},
            [m = member](Entry &e) -> std::string & { return e.*m; }, true));
    }
    const std::vector<std::pair<const char *, std::string Period::*>> periodFields = {
        {"addTime", &Period::addTime}, {"updateTime", &Period::updateTime}, {"startTime", &Period::startTime},
        {"endTime", &Period::endTime}, {"attr1", &Period::attr1},           {"attr2", &Period::attr2},
        {"attr3", &Period::attr3},     {"remark", &Period::remark}};
    for (const auto &[column, member] : periodFields) {
        // Splits the columns as above: the four times are read from the JSON, while attr1 to attr3
        // and remark are assigned directly.
        const bool read = std::string(column).rfind("attr", 0) != 0 && std::string(column) != "remark";
        f.push_back(field<Period>(
            "PeakValleyConfig", "1", column, kPeriod,
            read ? std::vector<std::string>{column} : std::vector<std::string>{},
            [m = member](Period &p) -> std::string & { return p.*m; }, true));
    }
    return f;
}

using Cells = std::map<std::string, std::string>; // "table/key/column" -> HEX of the value

// Every cell of every table, each as the connection's character set gives it back.
Cells cells(const std::string &charset) {
    // A snapshot of the whole database under keys such as "CarData/12/label", so that one
    // comparison also shows changes in rows and columns the test did not aim at. Empty tables add
    // no entries, which is why an untouched empty database equals Cells().
    Cells all;
    for (const auto &[table, key] : std::vector<std::pair<std::string, std::string>>{{"TrainInfo", "carId"},
                                                                                     {"CarData", "CarId"},
                                                                                     {"DataSources", "dv_Id"},
                                                                                     {"SystemConfig", "id"},
                                                                                     {"PeakValleyConfig", "id"}}) {
        // The column list is asked from the server, so a column added to the schema is compared
        // without a change here.
        Rows columns = query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='ORLO_DB' AND "
                             "TABLE_NAME='" +
                             table + "' ORDER BY ORDINAL_POSITION");
        std::string sql = "SELECT " + key;
        for (const auto &c : columns) {
            // HEX keeps NULs, line breaks and quotes comparable as plain text, and gives the form
            // that hex(asRead) is compared with in tryAll.
            sql += ", HEX(CONVERT(" + c[0] + " USING " + charset + "))";
        }
        for (const auto &row : query(sql + " FROM ORLO_DB." + table)) {
            for (std::size_t i = 0; i < columns.size(); ++i) {
                // The key was selected first, so row[0] is the key and column i of the list stands
                // at row[i + 1].
                all[table + "/" + row[0] + "/" + columns[i][0]] = row[i + 1];
            }
        }
    }
    return all;
}

struct Figures {
    // Each value tried ends in exactly one of the other three counts, so stored, refused and
    // notRead add up to tried.
    int tried = 0, stored = 0, refused = 0, notRead = 0;
};

// Drops the blanks at the end of the SQL carried by an exception, so that it can be compared with
// the statement in the server's log.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
        s.pop_back();
    }
    return s;
}

// `exact`: the connection takes utf8mb4, so which values are refused is known beforehand.
void tryAll(const std::string &charset, bool exact, const std::function<orlo::test::GeneralLog()> &log,
            Figures &figures) {
    // Asked before any log is read: the question is a statement of its own.
    const bool mariadb = orlo::test::onMariaDB();
    for (const Field &f : fields()) {
        // Gives the type in width[0][0] and the width in characters in width[0][1], so the limits
        // follow the real schema.
        Rows width = query("SELECT DATA_TYPE, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE "
                           "TABLE_SCHEMA='ORLO_DB' AND TABLE_NAME='" +
                           f.table + "' AND COLUMN_NAME='" + f.column + "'");
        orlo::test::resetTables();
        f.baseline();
        const Cells stored = cells(charset);
        const std::string cell = f.table + "/" + f.key + "/" + f.column;
        // Guards the comparisons below: with a wrong table, key or column name the cell would be
        // missing from the baseline, and its absence after a refusal would prove nothing.
        ASSERT_EQ(1u, stored.count(cell)) << cell;
        for (bool onBaseline : {false, true}) {
            // An appending field runs only into empty tables, an updateOnly field only over the
            // baseline, and the other fields run both ways, which covers a new row as well as a
            // changed one.
            if ((onBaseline && f.appends) || (!onBaseline && f.updateOnly)) {
                continue;
            }
            for (const auto &[name, value] : kHostile) {
                SCOPED_TRACE(cell + (onBaseline ? " over the stored row, " : " into empty tables, ") + name);
                ++figures.tried;
                orlo::test::resetTables();
                if (onBaseline) {
                    f.baseline();
                }
                // Started after the reset and the baseline, so that their statements are not taken
                // for those of the store.
                orlo::test::GeneralLog statements = log();
                std::string asRead;
                std::string refusal;
                std::string refusedSql;
                bool read = true;
                try {
                    read = f.store(value, asRead);
                } catch (const toolkit::SqlException &e) {
                    refusal = e.what();
                    refusedSql = e.getSql();
                }
                if (!read) {
                    ++figures.notRead;
                    // Read before the call of cells(), whose own queries go to the same server.
                    EXPECT_EQ(std::vector<std::string>{}, statements.statements());
                    EXPECT_EQ(onBaseline ? stored : Cells(), cells(charset));
                    continue;
                }
                const long chars = utf8Length(asRead);
                // A text column is limited to 65535 bytes, other columns by their width in
                // characters. Invalid text has the length -1 and would pass as fitting, so the
                // checks below must ask for chars < 0 first.
                const bool fits = width[0][0] == "text" ? asRead.size() <= 65535 : chars <= std::stol(width[0][1]);
                if (exact) {
                    if (chars < 0) {
                        // MariaDB names the column with its database and table, MySQL alone.
                        const std::string tail =
                            mariadb ? "' for column `ORLO_DB`.`" + f.table + "`.`" + f.column + "` at row 1"
                                    : "' for column '" + f.column + "' at row 1";
                        // Between this beginning and the tail the server quotes the offending
                        // bytes, which differ for each value, so only the two ends are compared.
                        EXPECT_EQ(0u, refusal.rfind("Incorrect string value: '", 0)) << refusal;
                        // The size is checked first, because the subtraction would otherwise wrap
                        // around and compare() would throw.
                        EXPECT_TRUE(refusal.size() > tail.size() &&
                                    refusal.compare(refusal.size() - tail.size(), tail.size(), tail) == 0)
                            << refusal;
                    } else if (!fits) {
                        EXPECT_EQ("Data too long for column '" + f.column + "' at row 1", refusal);
                    } else {
                        EXPECT_EQ("", refusal);
                    }
                } else if (ascii(asRead) && fits) {
                    EXPECT_EQ("", refusal);
                } else if (!refusal.empty()) {
                    EXPECT_TRUE(refusal.rfind("Incorrect string value: '", 0) == 0 ||
                                refusal == "Data too long for column '" + f.column + "' at row 1")
                        << refusal;
                }
                // The log must be read before cells() runs its queries. Otherwise sent.back()
                // would be one of those instead of the last statement of the store.
                const std::vector<std::string> sent = statements.statements();
                const Cells now = cells(charset);
                if (refusal.empty()) {
                    ++figures.stored;
                    // The store sends the baseline payload with one member replaced, so in both
                    // passes the result must be the baseline with just this cell changed. A value
                    // that altered a statement would show up in some other cell or row.
                    Cells expected = stored;
                    expected[cell] = hex(asRead);
                    EXPECT_EQ(expected, now);
                } else {
                    ++figures.refused;
                    // Nothing of the refused statement, and no statement after it.
                    ASSERT_FALSE(sent.empty());
                    // The refused statement must be the last one in the log, which shows that the
                    // sync stopped there.
                    EXPECT_EQ(trimmed(refusedSql), sent.back());
                    if (onBaseline) {
                        EXPECT_EQ(stored, now);
                    } else {
                        // Statements ahead of the refused one may already have filled other rows
                        // of the empty tables, so only the cell itself must be missing here.
                        EXPECT_EQ(0u, now.count(cell));
                    }
                }
            }
        }
    }
}

void report(const char *where, const Figures &f) {
    std::printf("%s: %d hostile values tried, %d refused by the read, %d stored exactly, %d refused by the server\n",
                where, f.tried, f.notRead, f.stored, f.refused);
}

class HostileInput : public orlo::test::DatabaseTest {
protected:
    void TearDown() override {
        // Back to the shared server's usual pool, for any later test of this process.
        toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", orlo::test::serverUser(), "", "utf8mb4",
                                          orlo::test::serverSocket());
    }
};

TEST_F(HostileInput, Utf8mb4ConnectionsStoreExactlyOrRefuseTheOneStatement) {
    Figures f;
    tryAll(
        "utf8mb4", true, [] { return orlo::test::GeneralLog(); }, f);
    report("utf8mb4", f);
}

// A server in NO_BACKSLASH_ESCAPES mode reads a backslash as itself: escaping must double
// quotes instead.
TEST_F(HostileInput, NoBackslashEscapesServerStoresExactlyOrRefuses) {
    // Local to the test body, so this server is gone before TearDown points the pool back at the
    // shared one.
    orlo::test::PrivateServer server({"--sql-mode=STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES"});
    server.initPool();
    // The server is started with STRICT_TRANS_TABLES only. Finding STRICT_ALL_TABLES next to
    // NO_BACKSLASH_ESCAPES shows that the connection adds to the server's mode and does not
    // replace it. Without the first 1 this test would merely repeat the one before.
    ASSERT_EQ((Rows{{"1", "1"}}), query("SELECT FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@sql_mode) > 0, "
                                        "FIND_IN_SET('STRICT_ALL_TABLES', @@sql_mode) > 0"));
    Figures f;
    // The log has to be that of the private server, since the shared server sees none of these
    // statements.
    tryAll(
        "utf8mb4", true, [&server] { return orlo::test::GeneralLog(server.generalLog(), server.socket()); }, f);
    report("NO_BACKSLASH_ESCAPES", f);
}

} // namespace

namespace {

// The device credentials of a topology reach no statement, no output and no exception, also
// when a device fails to read or the server refuses a statement.
TEST_F(HostileInput, DeviceCredentialsReachNoStatementOutputOrException) {
    const std::string secret = "Cam-secret-for-orlo-9052";
    std::string tree = orlo::test::smallTreeJson();
    // Puts a recognisable text in place of each 7-character "-s3cret". The loop ends because the
    // new text does not contain the one searched for.
    for (std::string::size_type at; (at = tree.find("-s3cret")) != std::string::npos;) {
        tree.replace(at, 7, secret);
    }
    std::string broken = tree;
    // Member names are case-sensitive, so renaming the first "coZ" makes that device fail to read.
    // If the name were not in the tree, replace() would throw instead of leaving the text
    // unbroken.
    broken.replace(broken.find("\"coZ\""), 5, "\"coz\"");
    // Refuses updates but lets inserts pass: the first sync fills the tables, and the third, with
    // the same tree, fails when it updates a device. Created before the log starts, so it is not
    // among the counted statements.
    query("CREATE TRIGGER ORLO_DB.refuse_device BEFORE UPDATE ON ORLO_DB.DataSources FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no updates'");
    orlo::test::GeneralLog log;
    std::string exceptions;
    const std::string out = orlo::test::printedBy([&] {
        // The three runs are a full sync, a failed read that sends nothing, and a sync refused by
        // the trigger. Their order matters, because the third needs the rows of the first.
        for (const std::string &text : {tree, broken, tree}) {
            NettyHttpCarInfo root;
            if (!root.jsonToObject(orlo::test::parse(text))) {
                exceptions += orlo::lastReadError();
                continue;
            }
            try {
                root.NettyClientDataSync();
            } catch (const toolkit::SqlException &e) {
                // Both the message and the SQL are kept, as either could carry a credential to
                // whoever prints the exception.
                exceptions += e.what() + e.getSql();
            }
        }
    });
    // Read before the trigger is dropped, so that the DROP does not count among the 24 statements.
    const std::vector<std::string> sent = log.statements();
    query("DROP TRIGGER ORLO_DB.refuse_device");
    // This and the next check prove that the failed read and the refused update really happened.
    // Without them the searches for the secret below could pass on empty texts.
    EXPECT_THAT(out, HasSubstr("CarBasicData解析失败"));
    EXPECT_THAT(exceptions, HasSubstr("no updates"));
    // 14 of the first run; 9 of the third up to the refused update, and the trigger's SIGNAL.
    EXPECT_EQ(24u, sent.size());
    for (const std::string &where : {out, exceptions}) {
        EXPECT_THAT(where, Not(HasSubstr(secret))) << where;
    }
    for (const std::string &statement : sent) {
        EXPECT_THAT(statement, Not(HasSubstr(secret))) << statement;
    }
}

} // namespace
