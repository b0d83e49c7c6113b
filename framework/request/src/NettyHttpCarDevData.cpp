#include "NettyHttpCarDevData.h"

#include <cstdio>

#include "PayloadReader.h"

bool CarDevData::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) &&
               in.required("enableFlag", enableFlag) && in.required("appId", appId) && in.required("dvId", dvId) &&
               in.required("carId", carId) && in.required("carriageId", carriageId) &&
               in.required("deviceType", deviceType) && in.required("deviceSubType", deviceSubType) &&
               in.lenient("deviceUuid", deviceUuid) && in.lenient("deviceNum", deviceNum) &&
               in.lenient("birdDeviceCode", birdDeviceCode) && in.lenient("deviceName", deviceName) &&
               in.lenient("deviceUserName", deviceUserName) && in.lenient("devicePassWord", devicePassWord) &&
               in.lenient("localIp", localIp) && in.lenient("port", port) && in.required("stream", stream) &&
               in.required("coX", coX) && in.required("coY", coY) && in.required("coZ", coZ);
    });
}

bool CarBasicData::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("id", id) && in.required("pid", pid) && in.required("label", label) &&
               in.requiredObject("attr", attr) && in.required("attr1", attr1);
    });
}

bool NettyHttpCarDevData::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("id", id) && in.required("pid", pid) && in.required("label", label) &&
               in.requiredObject("attr", attr) &&
               in.childArray("children", children, orlo::detail::NotAnArray::ReadsNothing, [] {
                   // The host's operators watch standard output for this line.
                   std::fputs("CarBasicData解析失败\n", stdout);
                   std::fflush(stdout);
               });
    });
}
