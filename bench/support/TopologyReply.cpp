#include "TopologyReply.h"

#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace orlo::bench {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

template <typename... Args>
std::string format(const char *pattern, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

void text(Writer &w, const char *key, const std::string &value) {
    w.Key(key);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

void integer(Writer &w, const char *key, int value) {
    w.Key(key);
    w.Int(value);
}

void null(Writer &w, const char *key) {
    w.Key(key);
    w.Null();
}

void auditHeader(Writer &w, const std::string &added, const std::string &updated) {
    text(w, "addTime", added);
    text(w, "updateTime", updated);
    integer(w, "createBy", 1);
    integer(w, "updateBy", 17);
    integer(w, "enableFlag", 1);
    null(w, "attr1");
    null(w, "attr2");
    null(w, "attr3");
    integer(w, "appId", 3);
}

void trainRecord(Writer &w, int carId, int carType, const std::string &name, const std::string &code) {
    w.StartObject();
    auditHeader(w, "2026-11-28 06:00:00", "2026-12-01 05:42:17");
    integer(w, "carId", carId);
    integer(w, "carType", carType);
    text(w, "carName", name);
    null(w, "parentCarCode");
    text(w, "carCode", code);
    text(w, "carImgUrl", format("http://10.16.0.2:9000/orlo/car-img/%d.png", carId));
    null(w, "orderNo");
    text(w, "remark", "");
    w.EndObject();
}

void device(Writer &w, int car, int d, int carId, const std::string &carNode) {
    const int dvId = (car + 1) * 1000 + d + 1;
    const std::string ip = format("10.17.%d.%d", car + 1, d + 11);
    const std::string label = format("%d号车厢 客室摄像机 %02d", car + 1, d + 1);
    w.StartObject();
    text(w, "id", format("dev-%d", dvId));
    text(w, "pid", carNode);
    text(w, "label", label);
    w.Key("attr");
    w.StartObject();
    auditHeader(w, "2026-11-28 06:00:00", format("2026-12-01 05:%02d:%02d", d % 60, (d * 7) % 60));
    integer(w, "dvId", dvId);
    null(w, "parentDvId");
    null(w, "linkDvId");
    integer(w, "carId", carId);
    integer(w, "carriageId", car + 1);
    integer(w, "deviceType", 2);
    integer(w, "deviceSubType", 1 + d % 3);
    integer(w, "deviceControlType", 0);
    integer(w, "deviceSource", 1);
    text(w, "deviceUuid", format("3f2a9c1e-7b4d-4e8a-9c0f-%012d", dvId));
    text(w, "deviceNum", format("CAM-%02d-%02d", car + 1, d + 1));
    null(w, "birdDeviceCode");
    text(w, "deviceName", label);
    text(w, "deviceUserName", "admin");
    text(w, "devicePassWord", format("Cam#Pass-%d", dvId));
    text(w, "localIp", ip);
    integer(w, "port", 554);
    text(w, "deviceMac", format("00:1a:2b:3c:%02x:%02x", car + 1, d + 1));
    text(w, "stream", "rtsp://" + ip + ":554/Streaming/Channels/101?transportmode=unicast");
    text(w, "place", format("car %d, %s", car + 1, d % 2 ? "right side" : "left side"));
    text(w, "longitude", "121.473701");
    text(w, "latitude", "31.230416");
    text(w, "coX", format("%d.5", d % 12));
    text(w, "coY", d % 2 ? "2.4" : "0.6");
    text(w, "coZ", "2.35");
    null(w, "uploadId");
    null(w, "imgUrl");
    null(w, "remark");
    text(w, "orderNo", std::to_string(d + 1));
    w.EndObject();
    integer(w, "attr1", d + 1);
    w.EndObject();
}

} // namespace

std::string topologyReply(int cars, int devicesPerCar) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    const int trainId = 1001;
    const std::string trainNode = format("train-%d", trainId);
    w.StartObject();
    integer(w, "code", 200);
    text(w, "msg", "success");
    w.Key("data");
    w.StartObject();
    text(w, "id", trainNode);
    text(w, "label", "3号线 1001 列车");
    w.Key("attr");
    trainRecord(w, trainId, 1, "3号线 1001 列车", "T1001");
    w.Key("children");
    w.StartArray();
    for (int c = 0; c < cars; ++c) {
        const int carId = 101 + c;
        const std::string carNode = format("car-%d", carId);
        w.StartObject();
        text(w, "id", carNode);
        text(w, "pid", trainNode);
        text(w, "label", format("%d号车厢", c + 1));
        w.Key("attr");
        trainRecord(w, carId, 2, format("%d号车厢", c + 1), format("T1001-C%02d", c + 1));
        w.Key("children");
        w.StartArray();
        for (int d = 0; d < devicesPerCar; ++d) {
            device(w, c, d, carId, carNode);
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace orlo::bench
