// Crowding-degree entries: read from their JSON object and appended to ORLO_DB.SystemConfig.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "JsonText.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "ReadError.h"
#include "RecordSteps.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"

using orlo::test::Kind;
using orlo::test::Marks;
using orlo::test::number;
using orlo::test::Outcome;
using orlo::test::parse;
using orlo::test::Rows;
using orlo::test::Step;
using orlo::test::text;
using orlo::test::withMember;

namespace {

// The read test expects the same eight values from this entry and from kEntryWithUnread, so a
// value changed in one must be changed in the other.
const char *const kEntry = orlo::test::kCrowdingEntry;

// The entry as the server may also send it, with members that no step reads.
const char kEntryWithUnread[] = R"({
  "addTime": "2026-03-01 08:00:00", "updateTime": "2026-03-02 09:30:00",
  "createBy": 3, "updateBy": -4, "enableFlag": 1, "attr1": "a1", "attr2": "a2", "attr3": "a3",
  "appId": 11, "configId": 12, "conKey": "crowding.level.high", "conValue": "0.85",
  "active": "yes", "remark": "from the server"
})";

// Returns a record whose old contents are recognisable: "old" in the texts that jsonToObject
// assigns, "held" in those it leaves alone, -1 in the integers. No entry here carries these
// values, so a mark found after a read means the member was not touched.
NettyHttpCrowdingDegreeConfig marked() {
    NettyHttpCrowdingDegreeConfig c;
    c.addTime = c.updateTime = c.conKey = c.conValue = "old";
    c.attr1 = c.attr2 = c.attr3 = c.active = c.remark = "held";
    c.createBy = c.updateBy = c.appId = c.configId = c.enableFlag = -1;
    return c;
}

TEST(CrowdingDegreeRead, ReadsTheEightStepsAndIgnoresEveryOtherMember) {
    for (bool withUnread : {false, true}) {
        SCOPED_TRACE(withUnread ? "with the unread members" : "plain entry");
        // Each pass starts from new marks, otherwise values left by the previous entry could hide
        // a member that was not read.
        NettyHttpCrowdingDegreeConfig c = marked();
        ASSERT_TRUE(c.jsonToObject(parse(withUnread ? kEntryWithUnread : kEntry)));
        EXPECT_EQ("", orlo::lastReadError());
        EXPECT_EQ("2026-03-01 08:00:00", c.addTime);
        EXPECT_EQ("2026-03-02 09:30:00", c.updateTime);
        EXPECT_EQ(3, c.createBy);
        EXPECT_EQ(-4, c.updateBy);
        EXPECT_EQ(11, c.appId);
        EXPECT_EQ(12, c.configId);
        EXPECT_EQ("crowding.level.high", c.conKey);
        EXPECT_EQ("0.85", c.conValue);
        // kEntryWithUnread carries enableFlag 1 and attr1 "a1", yet the marks must survive,
        // because the read takes no notice of these members.
        EXPECT_EQ(-1, c.enableFlag);
        EXPECT_EQ("held", c.attr1);
        EXPECT_EQ("held", c.attr2);
        EXPECT_EQ("held", c.attr3);
        EXPECT_EQ("held", c.active);
        EXPECT_EQ("held", c.remark);
    }
    // Without a read, the integers of a new record are 0. That matters most for enableFlag, which
    // jsonToObject does not set.
    NettyHttpCrowdingDegreeConfig fresh;
    EXPECT_EQ(0, fresh.enableFlag);
    EXPECT_EQ(0, fresh.configId);
}

TEST(CrowdingDegreeRead, FailureLeavesEarlierStepsAssignedAndLaterOnesUntouched) {
    using R = NettyHttpCrowdingDegreeConfig;
    // Listed in the order in which jsonToObject reads. The order decides which members count as
    // assigned before a failing step and which as untouched after it, so a reordered read needs
    // the same change here.
    const std::vector<Step<R>> steps = {
        text("addTime", Kind::RequiredString, &R::addTime),  text("updateTime", Kind::RequiredString, &R::updateTime),
        number("createBy", Kind::RequiredInt, &R::createBy), number("updateBy", Kind::RequiredInt, &R::updateBy),
        number("appId", Kind::RequiredInt, &R::appId),       number("configId", Kind::RequiredInt, &R::configId),
        text("conKey", Kind::RequiredString, &R::conKey),    text("conValue", Kind::RequiredString, &R::conValue),
    };
    // Names all nine texts and five integers that marked() sets, including those without a step,
    // so that a change to an unread member can be noticed too.
    const Marks<R> marks{{&R::addTime, &R::updateTime, &R::attr1, &R::attr2, &R::attr3, &R::conKey, &R::conValue,
                          &R::active, &R::remark},
                         {&R::createBy, &R::updateBy, &R::enableFlag, &R::appId, &R::configId}};
    // A nullptr stands for an absent member and the text "null" for a JSON null; the two give
    // different messages. The other values are raw JSON: 12.0 is refused for configId although it
    // is whole, and 0.85 without quotes is refused for conValue.
    const std::vector<orlo::test::StepValue> more = {
        {"addTime", {nullptr, Outcome::Fail, "missing"}},
        {"updateBy", {R"("-4")", Outcome::Fail, "expected a 32-bit integer, found a string"}},
        {"configId", {nullptr, Outcome::Fail, "missing"}},
        {"configId", {R"("12")", Outcome::Fail, "expected a 32-bit integer, found a string"}},
        {"configId",
         {"12.0", Outcome::Fail, "expected a 32-bit integer, found a number with a fraction or an exponent"}},
        {"configId", {"null", Outcome::Fail, "expected a 32-bit integer, found null"}},
        {"conKey", {"7", Outcome::Fail, "expected a string, found a 32-bit integer"}},
        {"conValue", {"0.85", Outcome::Fail, "expected a string, found a number with a fraction or an exponent"}},
        {"conValue", {"null", Outcome::Fail, "expected a string, found null"}},
        {"conValue", {nullptr, Outcome::Fail, "missing"}},
    };
    orlo::test::checkSteps(kEntry, steps, marks, more);
}

TEST(CrowdingDegreeRead, EmptyTextsAreValues) {
    NettyHttpCrowdingDegreeConfig c = marked();
    // The inner call empties conValue, the outer one conKey. As both start as "old", finding ""
    // proves that the empty text was assigned and not skipped.
    ASSERT_TRUE(c.jsonToObject(parse(withMember(withMember(kEntry, "conValue", R"("")"), "conKey", R"("")"))));
    EXPECT_EQ("", c.conKey);
    EXPECT_EQ("", c.conValue);
}

class CrowdingDegreeStore : public orlo::test::DatabaseTest {
protected:
    // Leaving out id lets rows be compared by content alone, which the test that stores one entry
    // twice depends on.
    static Rows stored() {
        // Every column but the surrogate key, in the table's order.
        return orlo::test::without(orlo::test::tableRows("SystemConfig"), {"id"}).rows;
    }

    static NettyHttpCrowdingDegreeConfig read(const std::string &text) {
        return orlo::test::readPayload<NettyHttpCrowdingDegreeConfig>(text);
    }
};

TEST_F(CrowdingDegreeStore, AppendsOneRowWithTheExactStatementAndTheUnreadTextsEmpty) {
    NettyHttpCrowdingDegreeConfig c = read(kEntryWithUnread);
    // Created after the read and before the store, so that the store's statement is the one it
    // records.
    orlo::test::GeneralLog log;
    EXPECT_TRUE(c.NettyClientDataSync());
    // Integers are sent quoted as well, and the spaces after the bracket belong to the expected
    // text. The attr, active and remark values of the entry come out empty because the read
    // skipped them; enableFlag has no column in the list.
    EXPECT_EQ(std::vector<std::string>{"INSERT INTO ORLO_DB.SystemConfig(addTime, updateTime, createBy, updateBy, "
                                       "attr1, attr2, attr3, appId, configId, conKey, conValue, active, remark) "
                                       "VALUES(            '2026-03-01 08:00:00','2026-03-02 09:30:00','3','-4','',"
                                       "'','','11','12','crowding.level.high','0.85','','' )"},
              log.statements());
    EXPECT_EQ((Rows{{"2026-03-01 08:00:00", "2026-03-02 09:30:00", "3", "-4", "", "", "", "11", "12",
                     "crowding.level.high", "0.85", "", ""}}),
              stored());
}

TEST_F(CrowdingDegreeStore, NastyAndHostSetTextsLandInTheirOwnColumns) {
    // The JSON's double backslash is one backslash once parsed, as is the one in the expected row.
    // The question marks look like the statement's placeholders: a value such as attr1 = "?" must
    // not absorb the value bound after it, which would shift the later columns.
    NettyHttpCrowdingDegreeConfig c = read(withMember(kEntry, "conValue", R"("it's '?' ? \\ ?, '?'")"));
    c.attr1 = "?";
    c.active = "'";
    c.remark = "set by the host; it's '?'";
    EXPECT_TRUE(c.NettyClientDataSync());
    EXPECT_EQ((Rows{{"2026-03-01 08:00:00", "2026-03-02 09:30:00", "3", "-4", "?", "", "", "11", "12",
                     "crowding.level.high", "it's '?' ? \\ ?, '?'", "'", "set by the host; it's '?'"}}),
              stored());
}

TEST_F(CrowdingDegreeStore, StoringTheSameEntryTwiceAppendsTwoRows) {
    NettyHttpCrowdingDegreeConfig c = read(kEntry);
    EXPECT_TRUE(c.NettyClientDataSync());
    EXPECT_TRUE(c.NettyClientDataSync());
    Rows rows = stored();
    // Stops the test unless there are two rows, since the next line indexes both.
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(rows[0], rows[1]);
}

TEST_F(CrowdingDegreeStore, RejectedInsertThrowsAndStoresNothing) {
    NettyHttpCrowdingDegreeConfig c = read(kEntry);
    c.active = std::string(65536, 'a'); // longer than the column: strict mode refuses it
    // The refusal arrives as an exception, not as a false result, so the call is wrapped in a
    // lambda for the matcher to run.
    EXPECT_THAT([&] { c.NettyClientDataSync(); }, orlo::test::throwsSql("Data too long for column 'active' at row 1"));
    EXPECT_TRUE(stored().empty());
}

} // namespace
