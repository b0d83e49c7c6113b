// The column lists the plan works from, against the statement texts that storing sends: the
// column of each mark (an INSERT's column list, else the name left of the mark's '='), the
// table each text names, and the key each rule binds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "NettyHttpCarInfo.h"
#include "PayloadRows.h"
#include "SyncRules.h"

namespace {

using namespace orlo::detail;

// Strips spaces only, not tabs or line breaks. A text that is empty or all spaces gives "", so
// that the substr below is reached only with a valid start.
std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(' ');
    return begin == std::string_view::npos ? ""
                                           : std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

// The keyword has to include its trailing space. For "INSERT INTO T(a" and "INTO " the word ends
// at the parenthesis and is "T". When no space or parenthesis follows, substr cuts the overlong
// count down to the rest of the text.
std::string wordAfter(std::string_view sql, std::string_view keyword) {
    const auto at = sql.find(keyword);
    if (at == std::string_view::npos) {
        return {};
    }
    const auto begin = at + keyword.size();
    return std::string(sql.substr(begin, sql.find_first_of(" (", begin) - begin));
}

// `columns` is in the order of the marks, which is the order in which values are bound.
struct Parsed {
    std::string table;
    std::vector<std::string> columns;
};

// Read from the text alone, as the server would read it.
Parsed parsed(std::string_view sql) {
    Parsed out;
    if (sql.rfind("INSERT", 0) == 0) {
        out.table = wordAfter(sql, "INTO ");
        const auto open = sql.find('(');
        // The first parenthesis pair of an INSERT is its column list; the one behind VALUES is not
        // looked at. The marks are counted separately by the caller.
        std::string_view list = sql.substr(open + 1, sql.find(')', open) - open - 1);
        while (!list.empty()) {
            const auto comma = list.find(',');
            out.columns.push_back(trimmed(list.substr(0, comma)));
            // The last name has no comma behind it, so the list becomes empty and the loop ends.
            // For "a,b, c" the names are "a", "b" and, once trimmed, "c".
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        return out;
    }
    // What is neither INSERT nor UPDATE is a lookup, whose table stands behind FROM.
    out.table = wordAfter(sql, sql.rfind("UPDATE", 0) == 0 ? "UPDATE " : "FROM ");
    // A mark is three characters, quotes included, hence the step of 3 to the next search.
    for (auto mark = sql.find("'?'"); mark != std::string_view::npos; mark = sql.find("'?'", mark + 3)) {
        // Goes back from the mark to the nearest '=' and over any spaces before it, then to the
        // space or comma in front of the name. In "SET a = '?'" the '=' is found first, then `end`
        // falls just behind the a and `begin` on it, giving "a".
        const auto end = sql.find_last_not_of(' ', sql.rfind('=', mark) - 1) + 1;
        const auto begin = sql.find_last_of(" ,", end - 1) + 1;
        out.columns.emplace_back(sql.substr(begin, end - begin));
    }
    return out;
}

// One statement reduced to plain strings, so that statements of different row types and lengths
// fit into the same vector.
struct Case {
    const char *table; // the rule's
    const char *key;   // the column the rule's key is bound to
    const char *text;
    std::vector<std::string> columns; // as the rule lists them
    std::vector<std::string> bound;   // a row whose key is 4711, as the statement binds it
    std::size_t marks;
};

// `keyField` is the member that the rule calls its key. Only this member is given a recognisable
// value, so finding 4711 at the key column's position shows that the statement binds the right
// member there.
template <typename Row, std::size_t N>
Case caseOf(const char *table, const char *key, const Statement<Row, N> &statement, int32_t Row::*keyField) {
    Row row;
    row.*keyField = 4711;
    const Values<N> bound = statement.bind(row);
    std::vector<std::string> columns;
    for (const auto &mark : statement.marks) {
        columns.emplace_back(mark.column);
    }
    return {table, key, statement.text, columns, {bound.begin(), bound.end()}, markCount(statement.text)};
}

// An upsert rule has three statements that share table and key; a key bound correctly in one says
// nothing about the other two.
template <typename Row, std::size_t U, std::size_t I>
void addUpsert(std::vector<Case> &cases, const UpsertRule<Row, U, I> &rule) {
    cases.push_back(caseOf(rule.table, rule.keyColumn, rule.lookup, rule.key));
    cases.push_back(caseOf(rule.table, rule.keyColumn, rule.update, rule.key));
    cases.push_back(caseOf(rule.table, rule.keyColumn, rule.insert, rule.key));
}

// Text and column list are maintained side by side, and the plan trusts the list. If they drifted
// apart, the plan would name a column other than the one the database writes.
TEST(SyncRules, EachColumnListIsTheColumnOfEachMarkAndTheKeyIsBoundToItsColumn) {
    std::vector<Case> cases;
    addUpsert(cases, kTrainRule);
    addUpsert(cases, kCarRule);
    addUpsert(cases, kDeviceRule);
    cases.push_back(caseOf(kCrowdingDegreeRule.table, kCrowdingDegreeRule.idColumn, kCrowdingDegreeRule.insert,
                           kCrowdingDegreeRule.id));
    cases.push_back(
        caseOf(kPeakValleyRule.table, kPeakValleyRule.idColumn, kPeakValleyRule.insert, kPeakValleyRule.id));
    cases.push_back(
        caseOf(kDeviceConfigRule.table, kDeviceConfigRule.keyColumn, kDeviceConfigRule.update, kDeviceConfigRule.key));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed fromText = parsed(c.text);
        EXPECT_EQ(fromText.table, c.table);
        // Compares the order too: two swapped columns would have the right names but values bound
        // to the wrong places.
        EXPECT_EQ(fromText.columns, c.columns);
        EXPECT_EQ(c.columns.size(), c.marks);
        std::size_t keys = 0;
        for (std::size_t i = 0; i < c.columns.size(); ++i) {
            if (c.columns[i] == c.key) {
                ++keys;
                EXPECT_EQ(c.bound[i], "4711") << c.columns[i];
            }
        }
        // The key must occur exactly once. With none, the bound value would not have been checked
        // at all.
        EXPECT_EQ(keys, 1u);
    }
}

// Checks the whole tail from WHERE on, so a further condition or clause behind the key fails as
// well. A text without WHERE makes substr throw, which also fails the test.
TEST(SyncRules, AnUpdateEndsWithItsKeyAsItsOnlyCondition) {
    struct Case {
        const char *text;
        const char *key;
    };
    const Case cases[] = {{kTrainRule.update.text, kTrainRule.keyColumn},
                          {kCarRule.update.text, kCarRule.keyColumn},
                          {kDeviceRule.update.text, kDeviceRule.keyColumn},
                          {kDeviceConfigRule.update.text, kDeviceConfigRule.keyColumn}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        EXPECT_THAT(trimmed(text.substr(text.find(" WHERE "))), testing::StrEq(std::string("WHERE ") + c.key + "='?'"));
    }
}

// The compile-time check that each mark's line names the column the text names there.
TEST(SyncRules, AMarkIsHeldToTheColumnTheTextNamesThere) {
    struct Case {
        const char *text;
        std::size_t mark;
        const char *column;
        bool named;
    };
    // The uneven spaces are deliberate input: names must be recognised with or without spaces
    // around commas and '=', and with a space after the last mark.
    const char insert[] = "INSERT INTO T(a,b, c)   VALUES('?','?','?')";
    const char update[] = "UPDATE T SET a = '?', b='?' WHERE k='?' ";
    // Marks count from 0, so index 3 lies beyond both texts and names nothing. The other refusals
    // are a neighbour's name ("c" for mark 1, which is b), a name that is too long ("cc"), an
    // empty name, and the keyword in front of the real name.
    const Case cases[] = {
        {insert, 0, "a", true},  {insert, 2, "c", true},      {insert, 1, "c", false}, {insert, 2, "cc", false},
        {insert, 3, "c", false}, {update, 0, "a", true},      {update, 1, "b", true},  {update, 2, "k", true},
        {update, 1, "", false},  {update, 2, "WHERE", false}, {update, 3, "k", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " mark " + std::to_string(c.mark) + " " + c.column);
        EXPECT_EQ(namesAt(c.text, c.mark, c.column), c.named);
    }
}

// A reply's payload with every string, number and null given a value of its kind that no other
// member has and no default equals (a null becomes a text), members and elements alike.
void makeDistinct(rapidjson::Value &value, rapidjson::Document::AllocatorType &allocator, int &next) {
    if (value.IsObject()) {
        for (auto &member : value.GetObject()) {
            makeDistinct(member.value, allocator, next);
        }
    } else if (value.IsArray()) {
        for (auto &element : value.GetArray()) {
            makeDistinct(element, allocator, next);
        }
    } else if (value.IsNumber()) {
        value.SetInt(100 + next++);
    } else if (value.IsString() || value.IsNull()) {
        const std::string text = "v" + std::to_string(next++);
        value.SetString(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    }
}

template <typename Payload>
Payload readDistinct(const char *sample) {
    std::ifstream in(std::string(ORLO_REPLIES_DIR) + "/" + sample);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rapidjson::Document reply;
    reply.Parse(text.c_str(), text.size());
    EXPECT_FALSE(reply.HasParseError()) << sample;
    rapidjson::Value &data = reply["data"];
    rapidjson::Value &payload = data.IsArray() ? data[0] : data;
    int next = 0;
    makeDistinct(payload, reply.GetAllocator(), next);
    Payload read;
    EXPECT_TRUE(read.jsonToObject(payload)) << sample;
    return read;
}

// Each mark that binds a field, not a constant: what a row filled from a payload whose every
// member differs from its default binds there, against what an empty row binds.
template <typename Row, std::size_t N>
std::vector<std::string> unfilledMarks(const Statement<Row, N> &statement, const Row &filled) {
    std::vector<std::string> unfilled;
    for (const Mark<Row> &mark : statement.marks) {
        if ((mark.text || mark.number) && mark.value(filled) == mark.value(Row{})) {
            unfilled.push_back(mark.column);
        }
    }
    return unfilled;
}

// A member the class does not read, or a field its row is not filled from, leaves the
// column at its default: every column a statement binds from a row is filled from the reply,
// but for the texts the configuration classes never read and store empty.
TEST(SyncRules, EveryBoundColumnComesFromAMemberOfTheReply) {
    const auto root = readDistinct<NettyHttpCarInfo>("topology.json");
    ASSERT_FALSE(root.children.empty());
    ASSERT_FALSE(root.children[0].children.empty());
    const NettyHttpCarDevData &car = root.children[0];
    const TrainRow train = trainRow(root.attr);
    const CarRow carFilled = carRow(car);
    const DeviceRow device = deviceRow(car.attr.carId, car.children[0]);
    const CrowdingDegreeRow entry =
        crowdingDegreeRow(readDistinct<NettyHttpCrowdingDegreeConfig>("crowding-degree.json"));
    const PeakValleyRow period = peakValleyRow(readDistinct<NettyHttpPeakValleyConfig>("peak-valley.json"));
    const DeviceConfigRow config = deviceConfigRow(readDistinct<NettyHttpDeviceConfig>("device-config.json"));
    struct Case {
        const char *statement;
        std::vector<std::string> unfilled, expected;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {"train update", unfilledMarks(kTrainRule.update, train), none},
        {"train insert", unfilledMarks(kTrainRule.insert, train), none},
        {"car update", unfilledMarks(kCarRule.update, carFilled), none},
        {"car insert", unfilledMarks(kCarRule.insert, carFilled), none},
        {"device update", unfilledMarks(kDeviceRule.update, device), none},
        {"device insert", unfilledMarks(kDeviceRule.insert, device), none},
        {"crowding-degree insert",
         unfilledMarks(kCrowdingDegreeRule.insert, entry),
         {"attr1", "attr2", "attr3", "active", "remark"}},
        {"peak-valley insert", unfilledMarks(kPeakValleyRule.insert, period), {"attr1", "attr2", "attr3", "remark"}},
        {"device-config update", unfilledMarks(kDeviceConfigRule.update, config), none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(c.expected, c.unfilled);
    }
}

} // namespace
