// Device algorithm configurations: read from their JSON object; the range and the enable
// flag reach RecognitionRange and Play of the device's existing ORLO_DB.DataSources rows.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "JsonText.h"
#include "NettyHttpDeviceConfig.h"
#include "ReadError.h"
#include "RecordSteps.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"

using orlo::test::difference;
using orlo::test::Kind;
using orlo::test::Marks;
using orlo::test::number;
using orlo::test::Outcome;
using orlo::test::parse;
using orlo::test::Step;
using orlo::test::TableRows;
using orlo::test::text;
using orlo::test::withMember;

namespace {

// The device id 13 is that of the first seeded DataSources row, so a configuration read from this
// text unchanged updates that row. The other cases replace single members of it through
// withMember.
const std::string kConfig = orlo::test::deviceConfigJson(13);

// Fills the fields with values that kConfig does not give them, so a test can tell a field the
// reader assigned from one it left alone. An empty or zero start would hide an attr1 emptied on
// purpose.
NettyHttpDeviceConfig marked() {
    NettyHttpDeviceConfig c;
    c.addTime = c.updateTime = c.attr1 = "old";
    c.attr2 = c.attr3 = c.remark = "held";
    c.createBy = c.updateBy = c.enableFlag = c.appId = c.dvConfigId = c.dvId = c.algoType = -1;
    return c;
}

TEST(DeviceConfigRead, ReadsTheTenStepsAndIgnoresEveryOtherMember) {
    NettyHttpDeviceConfig c = marked();
    ASSERT_TRUE(c.jsonToObject(parse(kConfig)));
    EXPECT_EQ("", orlo::lastReadError());
    EXPECT_EQ("2026-03-01 08:00:00", c.addTime);
    EXPECT_EQ("2026-03-02 09:30:00", c.updateTime);
    EXPECT_EQ(3, c.createBy);
    EXPECT_EQ(-4, c.updateBy);
    EXPECT_EQ(1, c.enableFlag);
    EXPECT_EQ("[[0,0],[640,0],[640,360]]", c.attr1);
    EXPECT_EQ(11, c.appId);
    EXPECT_EQ(70, c.dvConfigId);
    EXPECT_EQ(13, c.dvId);
    EXPECT_EQ(2, c.algoType);
    // No step reads these three, so their marks have to survive a successful read.
    EXPECT_EQ("held", c.attr2);
    EXPECT_EQ("held", c.attr3);
    EXPECT_EQ("held", c.remark);
}

TEST(DeviceConfigRead, FailureLeavesEarlierStepsAssignedAndLaterOnesUntouched) {
    using R = NettyHttpDeviceConfig;
    // The steps stand in reading order, which decides what a failure leaves behind: when dvId is
    // refused, addTime through dvConfigId already hold new values and algoType still has its mark.
    // attr1 alone is RequiredOrEmpty: its absence fails the read, but a value of another type does
    // not.
    const std::vector<Step<R>> steps = {
        text("addTime", Kind::RequiredString, &R::addTime),
        text("updateTime", Kind::RequiredString, &R::updateTime),
        number("createBy", Kind::RequiredInt, &R::createBy),
        number("updateBy", Kind::RequiredInt, &R::updateBy),
        number("enableFlag", Kind::RequiredInt, &R::enableFlag),
        text("attr1", Kind::RequiredOrEmpty, &R::attr1),
        number("appId", Kind::RequiredInt, &R::appId),
        number("dvConfigId", Kind::RequiredInt, &R::dvConfigId),
        number("dvId", Kind::RequiredInt, &R::dvId),
        number("algoType", Kind::RequiredInt, &R::algoType),
    };
    // attr2, attr3 and remark are listed although no step reads them, so that a reader touching
    // them is noticed too.
    const Marks<R> marks{
        {&R::addTime, &R::updateTime, &R::attr1, &R::attr2, &R::attr3, &R::remark},
        {&R::createBy, &R::updateBy, &R::enableFlag, &R::appId, &R::dvConfigId, &R::dvId, &R::algoType}};
    // A nullptr takes the member out, while the text null keeps it with a JSON null; the two give
    // different errors. Integers are taken strictly: 13.0 is refused for its fraction although its
    // value is whole, and 2147483648 is one above the largest 32-bit integer.
    const std::vector<orlo::test::StepValue> more = {
        {"addTime", {"null", Outcome::Fail, "expected a string, found null"}},
        {"enableFlag", {R"("1")", Outcome::Fail, "expected a 32-bit integer, found a string"}},
        {"enableFlag", {"true", Outcome::Fail, "expected a 32-bit integer, found a boolean"}},
        {"attr1", {nullptr, Outcome::Fail, "missing"}},
        {"dvConfigId", {nullptr, Outcome::Fail, "missing"}},
        {"dvConfigId", {R"("70")", Outcome::Fail, "expected a 32-bit integer, found a string"}},
        {"dvId", {"13.0", Outcome::Fail, "expected a 32-bit integer, found a number with a fraction or an exponent"}},
        {"dvId", {"2147483648", Outcome::Fail, "expected a 32-bit integer, found an integer outside the 32-bit range"}},
        {"algoType", {nullptr, Outcome::Fail, "missing"}},
        {"algoType", {R"("2")", Outcome::Fail, "expected a 32-bit integer, found a string"}},
        {"algoType", {R"("")", Outcome::Fail, "expected a 32-bit integer, found a string"}},
    };
    orlo::test::checkSteps(kConfig, steps, marks, more);
}

TEST(DeviceConfigRead, Attr1ThatIsNoStringEmptiesTheHeldText) {
    struct Case {
        const char *value;
        const char *attr1;
    };
    // Nothing is converted to text: the number 12.0 gives an empty string, and only the quoted
    // "12" arrives as 12.
    const Case cases[] = {
        {"null", ""}, {"5", ""},       {"12.0", ""},  {"true", ""},
        {"{}", ""},   {"[\"x\"]", ""}, {R"("")", ""}, {R"("12")", "12"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        // A fresh object for each case starts with attr1 as "old", so an empty result proves that
        // the reader cleared it.
        NettyHttpDeviceConfig c = marked();
        EXPECT_TRUE(c.jsonToObject(parse(withMember(kConfig, "attr1", k.value))));
        EXPECT_EQ(k.attr1, c.attr1);
        EXPECT_EQ(2, c.algoType); // the read went on past attr1
    }
}

// DataSources rows as the topology synchronisation leaves them: every column distinct.
class DeviceConfigStore : public orlo::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A run that ended before its TearDown can leave the trigger behind, and it would refuse
        // each update of row 13 here.
        orlo::test::query("DROP TRIGGER IF EXISTS ORLO_DB.refuse_device_13");
        // Row -13 shows up a lost sign in the condition, and row 14 an update that reaches too
        // far. Play starts at 0 in row 13 and at 1 in row -13, the opposite of what their first
        // tests write, so a flag that is not stored shows as a difference.
        orlo::test::query(
            "INSERT INTO ORLO_DB.DataSources(dv_Id, CarId, Uri, PId, label, IP, addTime, updateTime, Del, Num, "
            "Play, RecognitionRange) VALUES "
            "(13, 2, 'rtsp://cam13', 'p13', 'door', '10.0.0.13', 'a13', 'u13', 1, 3, 0, 'range13'),"
            "(14, 2, 'rtsp://cam14', 'p14', 'aisle', '10.0.0.14', 'a14', 'u14', 0, 4, 0, 'range14'),"
            "(-13, 5, 'rtsp://camm13', 'pm13', 'roof', '10.0.0.99', 'am13', 'um13', 0, 5, 1, 'rangem13')");
        // Read back from the server, so later comparisons start from the values as the table holds
        // them.
        seeded = stored();
    }

    void TearDown() override { orlo::test::query("DROP TRIGGER IF EXISTS ORLO_DB.refuse_device_13"); }

    static TableRows stored() { return orlo::test::tableRows("DataSources"); }

    static NettyHttpDeviceConfig read(const std::string &text) {
        return orlo::test::readPayload<NettyHttpDeviceConfig>(text);
    }

    // The rows as seeded, but for Play and RecognitionRange of the row `dvId`.
    TableRows seededWith(const std::string &dvId, const std::string &play, const std::string &range) const {
        return orlo::test::changed(seeded, dvId, {{"Play", play}, {"RecognitionRange", range}});
    }

    TableRows seeded;
};

TEST_F(DeviceConfigStore, ChangesOnlyRangeAndPlayOfTheMatchingRowWithTheExactStatement) {
    NettyHttpDeviceConfig c = read(kConfig);
    // Started after the read and just before the call, so the list compared below must hold the
    // one UPDATE and no lookup before it.
    orlo::test::GeneralLog log;
    EXPECT_TRUE(c.NettyClientDataSync());
    // The log drops the trailing blank; RefusedUpdateThrowsWithTheStatement sees it.
    EXPECT_EQ(std::vector<std::string>{"UPDATE ORLO_DB.DataSources SET RecognitionRange = "
                                       "'[[0,0],[640,0],[640,360]]', Play='1' WHERE dv_Id='13'"},
              log.statements());
    // Row 13 is marked removed and is updated all the same.
    EXPECT_EQ("", difference(seededWith("13", "1", "[[0,0],[640,0],[640,360]]"), stored()));
}

TEST_F(DeviceConfigStore, NegativeDvIdMatchesOnlyItsOwnRow) {
    NettyHttpDeviceConfig c = read(withMember(withMember(kConfig, "dvId", "-13"), "enableFlag", "0"));
    EXPECT_TRUE(c.NettyClientDataSync());
    EXPECT_EQ("", difference(seededWith("-13", "0", "[[0,0],[640,0],[640,360]]"), stored()));
}

TEST_F(DeviceConfigStore, DeviceWithoutARowChangesNothing) {
    NettyHttpDeviceConfig c = read(withMember(kConfig, "dvId", "99"));
    // An UPDATE that matches no row still counts as success, and no row is inserted for device 99.
    EXPECT_TRUE(c.NettyClientDataSync());
    EXPECT_EQ("", difference(seeded, stored()));
}

TEST_F(DeviceConfigStore, NastyRangeIsStoredExactlyAndTheFlagAndConditionStillBind) {
    // The raw literal is JSON text, where two backslashes stand for one; the expected C++ literal
    // below also yields one. The question marks and quotes inside the range must not be taken for
    // placeholders, or the 7 and the 13 would land in the wrong places. The 7 also shows that Play
    // takes the flag as it is, not reduced to 0 or 1.
    NettyHttpDeviceConfig c =
        read(withMember(withMember(kConfig, "attr1", R"("it's '?' ? \\ ?, '?'")"), "enableFlag", "7"));
    EXPECT_TRUE(c.NettyClientDataSync());
    EXPECT_EQ("", difference(seededWith("13", "7", "it's '?' ? \\ ?, '?'"), stored()));
}

TEST_F(DeviceConfigStore, LaterConfigurationOverwritesEvenWithAnEmptyRange) {
    NettyHttpDeviceConfig first = read(withMember(kConfig, "enableFlag", "0"));
    EXPECT_TRUE(first.NettyClientDataSync());
    EXPECT_EQ("", difference(seededWith("13", "0", "[[0,0],[640,0],[640,360]]"), stored()));

    // The null attr1 is read as an empty range, and the flag is back at kConfig's 1. The other
    // dvConfigId makes no difference, since the row is chosen by dv_Id alone.
    NettyHttpDeviceConfig second = read(withMember(withMember(kConfig, "attr1", "null"), "dvConfigId", "71"));
    EXPECT_TRUE(second.NettyClientDataSync());
    EXPECT_EQ("", difference(seededWith("13", "1", ""), stored()));
    // Repeating the update changes no value in the row and must still succeed.
    EXPECT_TRUE(second.NettyClientDataSync());
    EXPECT_EQ("", difference(seededWith("13", "1", ""), stored()));
}

TEST_F(DeviceConfigStore, RefusedUpdateThrowsWithTheStatementAndLeavesTheRow) {
    // The trigger makes the server itself refuse the update, and only for row 13, so the error
    // arrives through the same path as a real one.
    orlo::test::query("CREATE TRIGGER ORLO_DB.refuse_device_13 BEFORE UPDATE ON ORLO_DB.DataSources FOR EACH ROW "
                      "BEGIN IF OLD.dv_Id = 13 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'device 13 is locked'; "
                      "END IF; END");
    NettyHttpDeviceConfig c = read(kConfig);
    // 1644: a signal of the server's own, raised by the trigger.
    EXPECT_THAT([&] { c.NettyClientDataSync(); },
                orlo::test::throwsSql("device 13 is locked",
                                      "UPDATE ORLO_DB.DataSources SET RecognitionRange = '[[0,0],[640,0],[640,360]]', "
                                      "Play='1' WHERE dv_Id='13' ",
                                      1644u));
    EXPECT_EQ("", difference(seeded, stored()));
}

} // namespace
