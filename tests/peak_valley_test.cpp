// Peak/valley periods: read from their JSON object and appended to ORLO_DB.PeakValleyConfig.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "NettyHttpPeakValleyConfig.h"
#include "JsonText.h"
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

const char *const kPeriod = orlo::test::kPeakValleyPeriod;

// An object whose fields hold values that kPeriod does not contain, so a field the read assigned
// can be told from one it left alone. attr2 and attr3 are not marked and keep their initial
// values.
NettyHttpPeakValleyConfig marked() {
    NettyHttpPeakValleyConfig c;
    c.addTime = c.updateTime = c.startTime = c.endTime = c.remark = c.attr1 = "old";
    c.createBy = c.updateBy = c.appId = c.pvcId = c.timeType = -1;
    return c;
}

TEST(PeakValleyRead, CompleteObjectReadsEveryStepAndNothingElse) {
    NettyHttpPeakValleyConfig c;
    ASSERT_TRUE(c.jsonToObject(parse(kPeriod)));
    EXPECT_EQ("2026-03-01 08:00:00", c.addTime);
    EXPECT_EQ("2026-03-02 09:30:00", c.updateTime);
    EXPECT_EQ(3, c.createBy);
    // A negative number is a valid id for the reader: the 32-bit range is its only limit.
    EXPECT_EQ(-4, c.updateBy);
    EXPECT_EQ(11, c.appId);
    EXPECT_EQ(901, c.pvcId);
    EXPECT_EQ("07:00", c.startTime);
    EXPECT_EQ("09:30", c.endTime);
    EXPECT_EQ(1, c.timeType);
    // No step of the read assigns the three attr fields or the remark, so they still hold the
    // empty text of a new object.
    EXPECT_EQ("", c.attr1);
    EXPECT_EQ("", c.attr2);
    EXPECT_EQ("", c.attr3);
    EXPECT_EQ("", c.remark);
}

TEST(PeakValleyRead, MemberOrderDoesNotMatter) {
    NettyHttpPeakValleyConfig c;
    // The required members in the reverse of the reading order, without any others. Members are
    // found by name, so the result must equal that of kPeriod.
    ASSERT_TRUE(c.jsonToObject(parse(R"({"timeType":1,"endTime":"09:30","startTime":"07:00","pvcId":901,
        "appId":11,"updateBy":-4,"createBy":3,"updateTime":"2026-03-02 09:30:00","addTime":"2026-03-01 08:00:00"})")));
    NettyHttpPeakValleyConfig d;
    ASSERT_TRUE(d.jsonToObject(parse(kPeriod)));
    EXPECT_EQ(d.addTime, c.addTime);
    EXPECT_EQ(d.pvcId, c.pvcId);
    EXPECT_EQ(d.timeType, c.timeType);
}

TEST(PeakValleyRead, FailureLeavesEarlierStepsAssignedAndLaterOnesUntouched) {
    using R = NettyHttpPeakValleyConfig;
    // The order here is the order of the reader's own steps and must follow it. A bad pvcId, for
    // example, leaves addTime to appId assigned and startTime, endTime and timeType as they were.
    const std::vector<Step<R>> steps = {
        text("addTime", Kind::RequiredString, &R::addTime),
        text("updateTime", Kind::RequiredString, &R::updateTime),
        number("createBy", Kind::RequiredInt, &R::createBy),
        number("updateBy", Kind::RequiredInt, &R::updateBy),
        number("appId", Kind::RequiredInt, &R::appId),
        number("pvcId", Kind::RequiredInt, &R::pvcId),
        text("startTime", Kind::RequiredString, &R::startTime),
        text("endTime", Kind::RequiredString, &R::endTime),
        number("timeType", Kind::RequiredInt, &R::timeType),
    };
    // Lists the attr fields and the remark too, although no step reads them, so that they take
    // part in the check for untouched fields.
    const Marks<R> marks{
        {&R::addTime, &R::updateTime, &R::attr1, &R::attr2, &R::attr3, &R::startTime, &R::endTime, &R::remark},
        {&R::createBy, &R::updateBy, &R::appId, &R::pvcId, &R::timeType}};
    // A nullptr literal leaves the member out. "1.0" is refused although its value is whole,
    // because a number written with a fraction is not an integer to the reader.
    const std::vector<orlo::test::StepValue> more = {
        {"pvcId", {nullptr, Outcome::Fail, "missing"}},
        {"timeType", {R"("1")", Outcome::Fail, "expected a 32-bit integer, found a string"}},
        {"timeType",
         {"1.0", Outcome::Fail, "expected a 32-bit integer, found a number with a fraction or an exponent"}},
        {"startTime", {"7", Outcome::Fail, "expected a string, found a 32-bit integer"}},
        {"addTime", {"null", Outcome::Fail, "expected a string, found null"}},
    };
    orlo::test::checkSteps(kPeriod, steps, marks, more);
}

TEST(PeakValleyRead, EmptyStartTimeIsAccepted) {
    NettyHttpPeakValleyConfig c = marked();
    // Required means present and a string, not filled. Starting from "old" shows that the empty
    // text was really assigned and not just skipped.
    EXPECT_TRUE(c.jsonToObject(parse(withMember(kPeriod, "startTime", R"("")"))));
    EXPECT_EQ("", c.startTime);
}

class PeakValleyStore : public orlo::test::DatabaseTest {
protected:
    // Returns the whole table, so the exact comparisons below hold only if each test starts with
    // the table empty.
    static Rows stored() {
        // Every column but the surrogate key, in the table's order.
        return orlo::test::without(orlo::test::tableRows("PeakValleyConfig"), {"id"}).rows;
    }
};

TEST_F(PeakValleyStore, AppendsOneRowWithTheExactStatement) {
    NettyHttpPeakValleyConfig c;
    ASSERT_TRUE(c.jsonToObject(parse(kPeriod)));
    // Opened after the read and just before the store, so the list compared below must hold the
    // one INSERT and nothing else.
    orlo::test::GeneralLog log;
    EXPECT_TRUE(c.NettyClientDataSync());
    // The text is compared character by character, including the run of spaces after the bracket
    // and the one before the last bracket. Integers are sent quoted, as '3'.
    EXPECT_EQ(std::vector<std::string>{"INSERT INTO ORLO_DB.PeakValleyConfig(addTime, updateTime, createBy, updateBy, "
                                       "attr1, attr2, attr3, appId, pvcId, startTime, endTime, timeType, remark) "
                                       "VALUES(            '2026-03-01 08:00:00','2026-03-02 09:30:00','3','-4','',"
                                       "'','','11','901','07:00','09:30','1','' )"},
              log.statements());
    EXPECT_EQ((Rows{{"2026-03-01 08:00:00", "2026-03-02 09:30:00", "3", "-4", "", "", "", "11", "901", "07:00", "09:30",
                     "1", ""}}),
              stored());
}

TEST_F(PeakValleyStore, NastyTextsLandInTheirOwnColumns) {
    NettyHttpPeakValleyConfig c;
    // JSON turns the doubled backslash into a single one. The quotes and question marks would end
    // the literal or shift later values into wrong columns if the text were taken as SQL or as
    // placeholders.
    ASSERT_TRUE(c.jsonToObject(parse(withMember(kPeriod, "startTime", R"("07:00' ? \\ ?, '?'")"))));
    // Set directly, since the read never fills these two fields, yet the insert writes them.
    c.remark = "set by the host; it's '?'";
    c.attr3 = "line\nbreak";
    EXPECT_TRUE(c.NettyClientDataSync());
    EXPECT_EQ((Rows{{"2026-03-01 08:00:00", "2026-03-02 09:30:00", "3", "-4", "", "", "line\nbreak", "11", "901",
                     "07:00' ? \\ ?, '?'", "09:30", "1", "set by the host; it's '?'"}}),
              stored());
}

TEST_F(PeakValleyStore, StoringTwiceAppendsTwoRows) {
    NettyHttpPeakValleyConfig c;
    ASSERT_TRUE(c.jsonToObject(parse(kPeriod)));
    EXPECT_TRUE(c.NettyClientDataSync());
    EXPECT_TRUE(c.NettyClientDataSync());
    Rows rows = stored();
    ASSERT_EQ(2u, rows.size());
    // The rows can be equal because stored() drops the id column. The insert neither replaces nor
    // refuses a period that is already there.
    EXPECT_EQ(rows[0], rows[1]);
}

TEST_F(PeakValleyStore, RejectedInsertThrowsAndStoresNothing) {
    NettyHttpPeakValleyConfig c;
    ASSERT_TRUE(c.jsonToObject(parse(kPeriod)));
    c.remark = std::string(65536, 'r'); // longer than the column: strict mode refuses it
    // A database error leaves the store as an exception carrying the server's message, not as a
    // false return, so a caller has to handle both.
    EXPECT_THAT([&] { c.NettyClientDataSync(); }, orlo::test::throwsSql("Data too long for column 'remark' at row 1"));
    EXPECT_TRUE(stored().empty());
}

} // namespace
