// Reading a topology reply: the train record, the device record and the three-level tree.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "NettyHttpCarDevData.h"
#include "NettyHttpCarInfo.h"
#include "NettyHttpTrainInfo.h"
#include "Printed.h"
#include "ReadError.h"
#include "RecordSteps.h"
#include "TopologyReplies.h"

using orlo::test::Kind;
using orlo::test::Marks;
using orlo::test::number;
using orlo::test::parse;
using orlo::test::Step;
using orlo::test::text;

namespace {

// The line that goes to standard output when a device fails to read, newline included. Spelt as
// bytes, it does not depend on the encoding of this source file.
const char kBadLine[] = "CarBasicData\xe8\xa7\xa3\xe6\x9e\x90\xe5\xa4\xb1\xe8\xb4\xa5\n";

// `doc` with the value at `pointer` replaced by the JSON `literal`, or removed when
// `literal` is nullptr.
void edit(rapidjson::Document &doc, const char *pointer, const char *literal) {
    if (!literal) {
        // A pointer that finds nothing fails here; otherwise a mistyped path would leave the
        // document whole and the case would test nothing. ASSERT leaves only this helper, not the
        // calling test.
        ASSERT_TRUE(rapidjson::Pointer(pointer).Erase(doc)) << pointer;
        return;
    }
    rapidjson::Document value = parse(literal);
    // Set also adds a member that is absent, as with the root's pid, which the small tree does not
    // have. The value is copied with the allocator of `doc` because `value` and its memory end
    // with this function.
    rapidjson::Pointer(pointer).Set(doc, rapidjson::Value(value, doc.GetAllocator()));
}

// The record's car id is negative to show that the sign is kept and that no range check rejects
// it.
TEST(TrainRecordRead, CompleteRecordFillsTheReadFieldsOnly) {
    NettyHttpTrainInfo t;
    ASSERT_TRUE(t.jsonToObject(parse(orlo::test::trainRecordJson(-12, "Line 5", "L5-01"))));
    EXPECT_EQ("2026-01-05 08:00:00", t.addTime);
    EXPECT_EQ("2026-01-06 09:00:00", t.updateTime);
    EXPECT_EQ(1, t.createBy);
    EXPECT_EQ(2, t.updateBy);
    EXPECT_EQ(1, t.enableFlag);
    EXPECT_EQ(7, t.appId);
    EXPECT_EQ(-12, t.carId);
    EXPECT_EQ(3, t.carType);
    EXPECT_EQ("Line 5", t.carName);
    EXPECT_EQ("L5-01", t.carCode);
    // Most of these stand in the record with the text "unread", so an empty field shows that the
    // reader passed over the member.
    for (const std::string *unread :
         {&t.attr1, &t.attr2, &t.attr3, &t.parentCarCode, &t.carImgUrl, &t.orderNo, &t.remark}) {
        EXPECT_EQ("", *unread);
    }
}

// `steps` lists the members that are read, with the rule for each; `marks` lists the fields to
// watch, including those no step reads, such as attr1 and remark. A field added to the record
// belongs in `marks`, and in `steps` too if it is read.
TEST(TrainRecordRead, EveryStepAgainstEveryKindOfValue) {
    using T = NettyHttpTrainInfo;
    const std::vector<Step<T>> steps = {
        text("addTime", Kind::RequiredString, &T::addTime),
        text("updateTime", Kind::RequiredString, &T::updateTime),
        number("createBy", Kind::RequiredInt, &T::createBy),
        number("updateBy", Kind::RequiredInt, &T::updateBy),
        number("enableFlag", Kind::RequiredInt, &T::enableFlag),
        number("appId", Kind::RequiredInt, &T::appId),
        number("carId", Kind::RequiredInt, &T::carId),
        number("carType", Kind::RequiredInt, &T::carType),
        text("carName", Kind::RequiredString, &T::carName),
        text("carCode", Kind::RequiredString, &T::carCode),
    };
    const Marks<T> marks{{&T::addTime, &T::updateTime, &T::attr1, &T::attr2, &T::attr3, &T::carName, &T::parentCarCode,
                          &T::carCode, &T::carImgUrl, &T::orderNo, &T::remark},
                         {&T::createBy, &T::updateBy, &T::enableFlag, &T::appId, &T::carId, &T::carType}};
    orlo::test::checkSteps(orlo::test::trainRecordJson(12, "Line 5", "L5-01"), steps, marks);
}

// A duplicated member counts once, by its first copy, and the steps after it still find
// their own members, wherever the copies stand.
TEST(TrainRecordRead, FirstOfDuplicatesCountsAndLaterStepsFindTheirMembers) {
    const std::string plain = orlo::test::trainRecordJson(12, "Line 5", "L5-01");
    struct Case {
        const char *after; // the copy goes behind this member
        const char *copy;
        const char *error; // "" when the read succeeds
    };
    // A copy of the wrong type does no harm as long as it comes second, as with the addTime of 5.
    // In the last case the copy of createBy is put behind addTime and so stands before the real
    // createBy. It is the first one then, and its string makes the read fail.
    const Case cases[] = {
        {R"("addTime":"2026-01-05 08:00:00",)", R"("addTime":"second",)", ""},
        {R"("addTime":"2026-01-05 08:00:00",)", R"("addTime":5,)", ""},
        {R"("updateTime":"2026-01-06 09:00:00",)", R"("updateTime":"second","updateTime":"third",)", ""},
        {R"("carId":12,)", R"("carId":"12",)", ""},
        {R"("carCode":"L5-01",)", R"("carCode":"second","carName":"second",)", ""},
        {R"("createBy":1,)", R"("addTime":"second",)", ""},
        {R"("addTime":"2026-01-05 08:00:00",)", R"("addTime":null,"createBy":"x",)",
         "createBy: expected a 32-bit integer, found a string"},
    };
    // The read of the record without copies is the yardstick for all cases that succeed.
    NettyHttpTrainInfo expected;
    ASSERT_TRUE(expected.jsonToObject(parse(plain)));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.copy) + " behind " + c.after);
        std::string text = plain;
        const std::size_t at = text.find(c.after);
        // Guards the insertion: if the text of trainRecordJson changes, the search fails here
        // instead of placing the copy somewhere else.
        ASSERT_NE(std::string::npos, at);
        text.insert(at + std::strlen(c.after), c.copy);
        NettyHttpTrainInfo t;
        EXPECT_EQ(*c.error == '\0', t.jsonToObject(parse(text)));
        // Checked for successful reads as well, where the error text must be empty and not left
        // over from an earlier failure.
        EXPECT_EQ(c.error, orlo::lastReadError());
        // After a failed read the fields are partly filled, so they are not compared.
        if (*c.error) {
            continue;
        }
        EXPECT_EQ(expected.addTime, t.addTime);
        EXPECT_EQ(expected.updateTime, t.updateTime);
        EXPECT_EQ(expected.createBy, t.createBy);
        EXPECT_EQ(expected.updateBy, t.updateBy);
        EXPECT_EQ(expected.enableFlag, t.enableFlag);
        EXPECT_EQ(expected.appId, t.appId);
        EXPECT_EQ(expected.carId, t.carId);
        EXPECT_EQ(expected.carType, t.carType);
        EXPECT_EQ(expected.carName, t.carName);
        EXPECT_EQ(expected.carCode, t.carCode);
    }
}

TEST(DeviceRecordRead, CompleteRecordFillsTheReadFieldsOnly) {
    CarDevData d;
    // Set before the read to show that fields without a step keep what the caller put there. The
    // record does carry a remark and a deviceControlType of 9, yet neither replaces the value set
    // here.
    d.parentDvId = d.remark = "host's";
    d.deviceControlType = 41;
    ASSERT_TRUE(d.jsonToObject(parse(orlo::test::deviceRecordJson(501, 999))));
    EXPECT_EQ(501, d.dvId);
    // The device's own car id is read as it stands; the reader does not correct it to the car that
    // encloses the device.
    EXPECT_EQ(999, d.carId);
    EXPECT_EQ(554, d.port);
    EXPECT_EQ("operator-501", d.deviceUserName);
    EXPECT_EQ("pw-501-s3cret", d.devicePassWord);
    EXPECT_EQ("ip-501", d.localIp);
    EXPECT_EQ("rtsp://cam-501/main", d.stream);
    EXPECT_EQ("-2.25", d.coY);
    EXPECT_EQ("host's", d.parentDvId);
    EXPECT_EQ("host's", d.remark);
    EXPECT_EQ(41, d.deviceControlType);
    // The record says 9, but the member is not read and the field keeps its initial 0.
    EXPECT_EQ(0, d.deviceSource);
    for (const std::string *unread : {&d.attr1, &d.attr2, &d.attr3, &d.linkDvId, &d.deviceMac, &d.place, &d.longitude,
                                      &d.latitude, &d.uploadId, &d.imgUrl, &d.orderNo}) {
        EXPECT_EQ("", *unread);
    }
}

TEST(DeviceRecordRead, EveryStepAgainstEveryKindOfValue) {
    using D = CarDevData;
    // The RequiredOrKeep kinds, from deviceUuid to port, need the member to be present but accept
    // a value of another type and then leave the field as it was. A port of "554" thus reads
    // without error, while a missing port fails. The plain Required kinds fail in both situations.
    const std::vector<Step<D>> steps = {
        text("addTime", Kind::RequiredString, &D::addTime),
        text("updateTime", Kind::RequiredString, &D::updateTime),
        number("createBy", Kind::RequiredInt, &D::createBy),
        number("updateBy", Kind::RequiredInt, &D::updateBy),
        number("enableFlag", Kind::RequiredInt, &D::enableFlag),
        number("appId", Kind::RequiredInt, &D::appId),
        number("dvId", Kind::RequiredInt, &D::dvId),
        number("carId", Kind::RequiredInt, &D::carId),
        number("carriageId", Kind::RequiredInt, &D::carriageId),
        number("deviceType", Kind::RequiredInt, &D::deviceType),
        number("deviceSubType", Kind::RequiredInt, &D::deviceSubType),
        text("deviceUuid", Kind::RequiredOrKeepString, &D::deviceUuid),
        text("deviceNum", Kind::RequiredOrKeepString, &D::deviceNum),
        text("birdDeviceCode", Kind::RequiredOrKeepString, &D::birdDeviceCode),
        text("deviceName", Kind::RequiredOrKeepString, &D::deviceName),
        text("deviceUserName", Kind::RequiredOrKeepString, &D::deviceUserName),
        text("devicePassWord", Kind::RequiredOrKeepString, &D::devicePassWord),
        text("localIp", Kind::RequiredOrKeepString, &D::localIp),
        number("port", Kind::RequiredOrKeepInt, &D::port),
        text("stream", Kind::RequiredString, &D::stream),
        text("coX", Kind::RequiredString, &D::coX),
        text("coY", Kind::RequiredString, &D::coY),
        text("coZ", Kind::RequiredString, &D::coZ),
    };
    // Fields without a step, such as deviceMac or uploadId, are listed as well, so that a read
    // which touched them would show.
    const Marks<D> marks{{&D::addTime,
                          &D::updateTime,
                          &D::attr1,
                          &D::attr2,
                          &D::attr3,
                          &D::parentDvId,
                          &D::linkDvId,
                          &D::deviceUuid,
                          &D::deviceNum,
                          &D::birdDeviceCode,
                          &D::deviceName,
                          &D::deviceUserName,
                          &D::devicePassWord,
                          &D::localIp,
                          &D::deviceMac,
                          &D::stream,
                          &D::place,
                          &D::longitude,
                          &D::latitude,
                          &D::coX,
                          &D::coY,
                          &D::coZ,
                          &D::uploadId,
                          &D::imgUrl,
                          &D::remark,
                          &D::orderNo},
                         {&D::createBy, &D::updateBy, &D::enableFlag, &D::appId, &D::dvId, &D::carId, &D::carriageId,
                          &D::deviceType, &D::deviceSubType, &D::deviceControlType, &D::deviceSource, &D::port}};
    orlo::test::checkSteps(orlo::test::deviceRecordJson(501, 999), steps, marks);
}

// ---- the tree ----

// The fields of a tree that reads assign (and those they must leave alone), one line per node.
std::string dump(const CarBasicData &d) {
    // Leaves out several fields of the record, such as deviceUuid and devicePassWord. Tests that
    // compare dumps say nothing about those; the step table above covers them.
    const CarDevData &a = d.attr;
    return "  device " + d.id + " " + d.pid + " " + d.label + " attr1=" + std::to_string(d.attr1) +
           " child=" + d.child + " children=" + d.children + " dv=" + std::to_string(a.dvId) +
           " car=" + std::to_string(a.carId) + " " + a.stream + " " + a.localIp + " " + a.deviceName +
           " port=" + std::to_string(a.port) + " " + a.coX + "/" + a.coY + "/" + a.coZ + "\n";
}

std::string dump(const NettyHttpCarDevData &c) {
    // A car's `attr` is of the same record type as the train's, and its attr1 is text, whereas a
    // device's attr1 is a number.
    std::string out = " car " + c.id + " " + c.pid + " " + c.label + " attr1=" + c.attr1 + " child=" + c.child +
                      " car=" + std::to_string(c.attr.carId) + " " + c.attr.carName + " " + c.attr.carCode + " " +
                      c.attr.addTime + "\n";
    for (const CarBasicData &d : c.children) {
        out += dump(d);
    }
    return out;
}

std::string dump(const NettyHttpCarInfo &root) {
    std::string out = "train " + root.id + " pid=" + root.pid + " " + root.label + " attr1=" + root.attr1 +
                      " child=" + root.child + " car=" + std::to_string(root.attr.carId) + " " + root.attr.carName +
                      " " + root.attr.carCode + "\n";
    for (const NettyHttpCarDevData &c : root.children) {
        out += dump(c);
    }
    return out;
}

// Reads `doc` into `root` and returns what the read wrote to standard output.
std::string readCapturing(NettyHttpCarInfo &root, const rapidjson::Value &doc, bool &ok) {
    // The result comes back through `ok` because the return value is the captured output. `ok` is
    // set only once this call has returned.
    return orlo::test::printedBy([&] { ok = root.jsonToObject(doc); });
}

// The expected text pins down nesting and order together. The devices keep the 999 of their own
// record although they sit under cars 12 and 7, and their attr1 is their position counted from 1.
// Fields that show as empty, such as child, are not filled by the read.
TEST(TopologyRead, SmallTreeReadsEveryLevelInArrayOrder) {
    NettyHttpCarInfo root;
    bool ok = false;
    EXPECT_EQ("", readCapturing(root, parse(orlo::test::smallTreeJson()), ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ("", orlo::lastReadError());
    EXPECT_EQ("train train-100 pid= Train 100 attr1= child= car=100 Line 5 L5-01\n"
              " car car-12 train-100 Car 1 attr1= child= car=12 Car 12 C-12 2026-01-05 08:00:00\n"
              "  device dev-501 car-12 Door attr1=1 child= children= dv=501 car=999 rtsp://cam-501/main ip-501 "
              "camera 501 port=554 1.5/-2.25/0\n"
              "  device dev-502 car-12 Aisle attr1=2 child= children= dv=502 car=999 rtsp://cam-502/main ip-502 "
              "camera 502 port=554 1.5/-2.25/0\n"
              " car car-7 train-100 Car 2 attr1= child= car=7 Car 7 C-7 2026-01-05 08:00:00\n"
              "  device dev-503 car-7 Cab attr1=1 child= children= dv=503 car=999 rtsp://cam-503/main ip-503 "
              "camera 503 port=554 1.5/-2.25/0\n",
              dump(root));
}

// Every object of the document with its members in reverse order.
void reverseMembers(rapidjson::Value &v, rapidjson::Document::AllocatorType &alloc) {
    if (v.IsArray()) {
        for (auto &e : v.GetArray()) {
            reverseMembers(e, alloc);
        }
    } else if (v.IsObject()) {
        rapidjson::Value reversed(rapidjson::kObjectType);
        // MemberEnd lies one behind the last member, so the iterator is stepped back before it is
        // used. Nested values are reversed first and copied afterwards.
        for (auto m = v.MemberEnd(); m != v.MemberBegin();) {
            --m;
            reverseMembers(m->value, alloc);
            reversed.AddMember(rapidjson::Value(m->name, alloc), rapidjson::Value(m->value, alloc), alloc);
        }
        // Assignment in RapidJSON moves: `v` takes over the new object and `reversed` is left
        // null.
        v = reversed;
    }
}

TEST(TopologyRead, MemberOrderDoesNotMatter) {
    rapidjson::Document forward = parse(orlo::test::smallTreeJson());
    rapidjson::Document backward = parse(orlo::test::smallTreeJson());
    reverseMembers(backward, backward.GetAllocator());
    // Makes sure that the reversal took place. "children" is the last member of the root in the
    // original text, so it has to be the first one now; otherwise the test would compare two equal
    // documents.
    ASSERT_EQ("children", std::string(backward.MemberBegin()->name.GetString()));
    NettyHttpCarInfo a, b;
    ASSERT_TRUE(a.jsonToObject(forward));
    ASSERT_TRUE(b.jsonToObject(backward));
    EXPECT_EQ(dump(a), dump(b));
}

// Every string of `v` with "~" behind it and every integer one higher.
void alter(rapidjson::Value &v, rapidjson::Document::AllocatorType &alloc) {
    // Names, array lengths and member order stay as they are. withDuplicates depends on this,
    // since it walks both documents in step.
    if (v.IsArray()) {
        for (auto &e : v.GetArray()) {
            alter(e, alloc);
        }
    } else if (v.IsObject()) {
        for (auto &m : v.GetObject()) {
            alter(m.value, alloc);
        }
    } else if (v.IsString()) {
        // The text is handed over with the allocator so that it is copied; the temporary string is
        // gone after this statement.
        v.SetString((std::string(v.GetString(), v.GetStringLength()) + "~").c_str(), alloc);
    } else if (v.IsInt()) {
        v.SetInt(v.GetInt() + 1);
    }
}

// `a` where each member of an object is directly followed by the same member of `b` (of
// the same shape) once more.
rapidjson::Value withDuplicates(const rapidjson::Value &a, const rapidjson::Value &b,
                                rapidjson::Document::AllocatorType &alloc) {
    // Arrays are paired element by element and do not grow; only the members of objects are
    // doubled.
    if (a.IsArray()) {
        rapidjson::Value out(rapidjson::kArrayType);
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
            out.PushBack(withDuplicates(a[i], b[i], alloc), alloc);
        }
        return out;
    }
    if (!a.IsObject()) {
        return rapidjson::Value(a, alloc);
    }
    rapidjson::Value out(rapidjson::kObjectType);
    // Runs through both objects with one loop and checks only the end of `a`, so `b` needs the
    // same members in the same order.
    for (auto m = a.MemberBegin(), n = b.MemberBegin(); m != a.MemberEnd(); ++m, ++n) {
        // The first copy is itself merged, so duplicates occur at every depth, while the second is
        // a plain copy of `b`. From {"id":"x"} and {"id":"x~"} comes {"id":"x","id":"x~"}.
        out.AddMember(rapidjson::Value(m->name, alloc), withDuplicates(m->value, n->value, alloc), alloc);
        out.AddMember(rapidjson::Value(n->name, alloc), rapidjson::Value(n->value, alloc), alloc);
    }
    return out;
}

TEST(TopologyRead, EveryObjectTakesTheFirstOfDuplicatedMembers) {
    rapidjson::Document plain = parse(orlo::test::smallTreeJson());
    rapidjson::Document altered = parse(orlo::test::smallTreeJson());
    alter(altered, altered.GetAllocator());
    NettyHttpCarInfo plainRoot, alteredRoot;
    ASSERT_TRUE(plainRoot.jsonToObject(plain));
    ASSERT_TRUE(alteredRoot.jsonToObject(altered));
    // The two trees must differ in what dump() shows, or the comparisons below could not tell
    // which copy was read.
    ASSERT_NE(dump(plainRoot), dump(alteredRoot));

    struct Case {
        const rapidjson::Document *first;
        const rapidjson::Document *second;
        const NettyHttpCarInfo *expected;
    };
    // Both orders are tried, so that a reader which took the last copy, or preferred one of the
    // values, would fail in at least one of them.
    for (const Case &c : {Case{&plain, &altered, &plainRoot}, Case{&altered, &plain, &alteredRoot}}) {
        SCOPED_TRACE(c.expected == &plainRoot ? "plain first" : "altered first");
        rapidjson::Document doubled;
        // The cast assigns the value part of the document. Everything in it was allocated from the
        // allocator of `doubled`, so it lives as long as the document that holds it.
        static_cast<rapidjson::Value &>(doubled) = withDuplicates(*c.first, *c.second, doubled.GetAllocator());
        NettyHttpCarInfo root;
        ASSERT_TRUE(root.jsonToObject(doubled));
        EXPECT_EQ(dump(*c.expected), dump(root));
    }
}

// Reading does not clear `children`. A caller that wants the tree of one reply alone has to read
// into a new object.
TEST(TopologyRead, ASecondReadAppendsBehindTheFirst) {
    NettyHttpCarInfo root;
    rapidjson::Document doc = parse(orlo::test::treeJson(100, {{12, "Car 1", {{501, "Door"}}}}));
    ASSERT_TRUE(root.jsonToObject(doc));
    ASSERT_TRUE(root.jsonToObject(doc));
    ASSERT_EQ(2u, root.children.size());
    EXPECT_EQ(dump(root.children[0]), dump(root.children[1]));
    // The second car has just its own device: the devices of the first read are not carried over
    // into it.
    EXPECT_EQ(1u, root.children[1].children.size());
}

// The children rules of both levels, partial state after a failure, the printed line and
// the diagnostic path, each against one change to the small tree.
TEST(TopologyRead, ChildrenRulesAndFailuresPerLevel) {
    // Both levels need the member "children", but differ in what it may be. At the root anything
    // except an array is an error; in a car, any other type counts as no devices. A car is kept
    // only when it has been read completely, so one bad device costs the whole car, while the cars
    // before it stay.
    struct Case {
        const char *pointer;
        const char *literal; // nullptr: removed
        bool ok;
        // One entry per car that is in the root after the read, with its number of devices. {}
        // means that no car was kept, {2} that only the first one was.
        std::vector<std::size_t> devicesPerCar;
        // The line is expected only when the failure lies in a device, including an array element
        // that is no object. Failures of the train or of a car stay silent and show up only in the
        // error text.
        bool printed;
        const char *error;
    };
    // The small tree has 2 devices in car 0 and 1 in car 1, so an undisturbed read gives {2, 1}.
    // Without the pid of /children/0/children/1, device 0 of that car is fine, yet the car is
    // dropped and the result is {}. With the pid case of the root the member is added, and no step
    // looks at it.
    const Case cases[] = {
        // root
        {"/children", "[]", true, {}, false, ""},
        {"/children", nullptr, false, {}, false, "children: missing"},
        {"/children", "null", false, {}, false, "children: expected an array, found null"},
        {"/children", "{}", false, {}, false, "children: expected an array, found an object"},
        {"/children", R"("cars")", false, {}, false, "children: expected an array, found a string"},
        {"/children/1", "7", false, {2}, false, "children[1]: expected an object, found a 32-bit integer"},
        {"/children/0", "[]", false, {}, false, "children[0]: expected an object, found an array"},
        {"/id", nullptr, false, {}, false, "id: missing"},
        {"/label", "5", false, {}, false, "label: expected a string, found a 32-bit integer"},
        {"/attr", R"("x")", false, {}, false, "attr: expected an object, found a string"},
        {"/attr/carCode", nullptr, false, {}, false, "attr.carCode: missing"},
        {"/attr/carId",
         "1e2",
         false,
         {},
         false,
         "attr.carId: expected a 32-bit integer, found a number with a fraction or an exponent"},
        {"/pid", R"("read by nobody")", true, {2, 1}, false, ""},
        // car
        {"/children/1/children", nullptr, false, {2}, false, "children[1].children: missing"},
        {"/children/1/children", "null", true, {2, 0}, false, ""},
        {"/children/1/children", R"("devices")", true, {2, 0}, false, ""},
        {"/children/1/children", "3", true, {2, 0}, false, ""},
        {"/children/1/children", "false", true, {2, 0}, false, ""},
        {"/children/1/children", R"({"0":{}})", true, {2, 0}, false, ""},
        {"/children/1/children", "[]", true, {2, 0}, false, ""},
        {"/children/1/label", nullptr, false, {2}, false, "children[1].label: missing"},
        {"/children/0/pid", nullptr, false, {}, false, "children[0].pid: missing"},
        {"/children/1/attr", "null", false, {2}, false, "children[1].attr: expected an object, found null"},
        {"/children/1/attr/updateTime",
         "0",
         false,
         {2},
         false,
         "children[1].attr.updateTime: expected a string, found a 32-bit integer"},
        {"/children/1/children/0", "null", false, {2}, true, "children[1].children[0]: expected an object, found null"},
        {"/children/0/children/1",
         R"("dev")",
         false,
         {},
         true,
         "children[0].children[1]: expected an object, found a string"},
        // device
        {"/children/0/children/1/pid", nullptr, false, {}, true, "children[0].children[1].pid: missing"},
        {"/children/1/children/0/attr1",
         R"("3")",
         false,
         {2},
         true,
         "children[1].children[0].attr1: expected a 32-bit integer, found a string"},
        {"/children/1/children/0/attr1", nullptr, false, {2}, true, "children[1].children[0].attr1: missing"},
        {"/children/1/children/0/attr",
         "[]",
         false,
         {2},
         true,
         "children[1].children[0].attr: expected an object, found an array"},
        {"/children/1/children/0/attr/port", nullptr, false, {2}, true, "children[1].children[0].attr.port: missing"},
        {"/children/0/children/1/attr/stream",
         "null",
         false,
         {},
         true,
         "children[0].children[1].attr.stream: expected a string, found null"},
        {"/children/1/children/0/attr/port", R"("554")", true, {2, 1}, false, ""},
        {"/children/1/children/0/child", R"("read by nobody")", true, {2, 1}, false, ""},
        {"/children/1/children/0/children", "[{}]", true, {2, 1}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pointer) + " = " + (c.literal ? c.literal : "(removed)"));
        // Parsed anew for each case, because edit() changes the document.
        rapidjson::Document doc = parse(orlo::test::smallTreeJson());
        edit(doc, c.pointer, c.literal);
        NettyHttpCarInfo root;
        bool ok = false;
        EXPECT_EQ(c.printed ? kBadLine : "", readCapturing(root, doc, ok));
        EXPECT_EQ(c.ok, ok);
        // Expected to be empty for the cases that succeed, also directly after one that failed.
        EXPECT_EQ(c.error, orlo::lastReadError());
        std::vector<std::size_t> devicesPerCar;
        for (const NettyHttpCarDevData &car : root.children) {
            devicesPerCar.push_back(car.children.size());
        }
        EXPECT_EQ(c.devicesPerCar, devicesPerCar);
        // The first car can be held against an unedited tree because no case that keeps it makes a
        // change inside it.
        if (!root.children.empty()) {
            // What is kept is exactly what a clean read gives for those cars.
            NettyHttpCarInfo clean;
            ASSERT_TRUE(clean.jsonToObject(parse(orlo::test::smallTreeJson())));
            EXPECT_EQ(dump(clean.children[0]), dump(root.children[0]));
        }
        for (const NettyHttpCarDevData &car : root.children) {
            for (const CarBasicData &device : car.children) {
                // Two cases give a device a "child" and a "children" of its own. The tree ends at
                // the devices, so both fields must stay empty there too.
                EXPECT_EQ("", device.child);
                EXPECT_EQ("", device.children);
            }
        }
    }
}

// Indexes of two and three digits appear in a failure's path as written, most significant
// digit first; the cars and devices before the failing one are kept.
TEST(TopologyRead, FailuresBeyondTheTenthElementNameTheirIndex) {
    // 13 cars make index 12 the last one. Cars have 13 devices each, apart from the one at index
    // 10, which has 124 so that the three-digit index 123 exists.
    std::vector<orlo::test::CarShape> cars;
    for (int c = 0; c < 13; ++c) {
        orlo::test::CarShape car{c + 1, "Car " + std::to_string(c + 1), {}};
        for (int d = 0; d < (c == 10 ? 124 : 13); ++d) {
            // Ids start at 1000 times the car's number and run up by less than 1000, so they do
            // not collide between cars; the car with 124 devices has 11000 to 11123.
            car.devices.push_back({1000 * (c + 1) + d, "Device " + std::to_string(d)});
        }
        cars.push_back(std::move(car));
    }
    const std::string tree = orlo::test::treeJson(1, cars);
    struct Case {
        const char *pointer;
        const char *literal; // nullptr: removed
        std::size_t carsKept;
        bool printed;
        const char *path;
        const char *reason;
    };
    // The kept cars are those in front of the failing index: a failure anywhere inside
    // children[10] leaves cars 0 to 9. Indexes count from 0, while the cars' own ids start at 1.
    const Case cases[] = {
        {"/children/12/attr/carCode", nullptr, 12, false, "children[12].attr.carCode", "missing"},
        {"/children/12", "[]", 12, false, "children[12]", "expected an object, found an array"},
        {"/children/10/children/11/attr/port", nullptr, 10, true, "children[10].children[11].attr.port", "missing"},
        {"/children/10/children/123/label", "5", 10, true, "children[10].children[123].label",
         "expected a string, found a 32-bit integer"},
        {"/children/12/children/10", "null", 12, true, "children[12].children[10]", "expected an object, found null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pointer) + " = " + (c.literal ? c.literal : "(removed)"));
        rapidjson::Document doc = parse(tree);
        edit(doc, c.pointer, c.literal);
        NettyHttpCarInfo root;
        // Starts as true so that the EXPECT_FALSE below shows a result that the read has set.
        bool ok = true;
        EXPECT_EQ(c.printed ? kBadLine : "", readCapturing(root, doc, ok));
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.path, orlo::lastReadFailure().path);
        EXPECT_EQ(c.reason, orlo::lastReadFailure().reason);
        // The error text is the path and the reason joined by ": "; the two parts are also
        // available separately.
        EXPECT_EQ(std::string(c.path) + ": " + c.reason, orlo::lastReadError());
        // ASSERT, because the loop below only makes sense for the right number of cars.
        ASSERT_EQ(c.carsKept, root.children.size());
        for (std::size_t i = 0; i < root.children.size(); ++i) {
            EXPECT_EQ("car-" + std::to_string(i + 1), root.children[i].id);
            // The large car is in the root only when the failure comes after index 10, as in the
            // cases that keep 12 cars.
            EXPECT_EQ(i == 10 ? 124u : 13u, root.children[i].children.size());
        }
    }
}

// Each of the three devices alone would make the read fail. The read ends at the first one, in car
// 0, so there is one line and no car is kept.
TEST(TopologyRead, TheLineIsPrintedOncePerReadEvenWithManyBadDevices) {
    rapidjson::Document doc = parse(orlo::test::smallTreeJson());
    edit(doc, "/children/0/children/0/attr1", "null");
    edit(doc, "/children/0/children/1/attr1", "null");
    edit(doc, "/children/1/children/0/attr1", "null");
    NettyHttpCarInfo root;
    bool ok = true;
    EXPECT_EQ(kBadLine, readCapturing(root, doc, ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(root.children.empty());
}

TEST(TopologyRead, ManyDevicesKeepTheirOrder) {
    std::vector<orlo::test::DeviceShape> devices;
    for (int i = 0; i < 300; ++i) {
        // 7919 leaves 119 when divided by 300, and 119 has no factor in common with 300, so the
        // 300 ids are all different but out of order: 1000, 1119, 1238, 1057 and so on. A reader
        // that sorted by id, or went through a container ordered by it, would be noticed.
        devices.push_back({1000 + (i * 7919) % 300, "cam " + std::to_string(i)});
    }
    NettyHttpCarInfo root;
    ASSERT_TRUE(root.jsonToObject(parse(orlo::test::treeJson(1, {{2, "Long car", devices}}))));
    ASSERT_EQ(1u, root.children.size());
    // The sizes have to match before the loop uses the same index in both lists.
    ASSERT_EQ(devices.size(), root.children[0].children.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].dvId, root.children[0].children[i].attr.dvId);
        // The label carries the original position i, so it confirms the order independently of the
        // id.
        EXPECT_EQ(devices[i].label, root.children[0].children[i].label);
    }
}

} // namespace
