/*
 * Reads one car and its devices from the topology JSON, top down: the car takes its own members
 * and then its device array, and each device node takes its device record from attr. Each level
 * chains its members with &&, so the first one that fails ends the read. A car also reports on
 * standard output when a device caused the failure.
 */
#include "NettyHttpCarDevData.h"

#include <cstdio>

#include "PayloadReader.h"

bool CarDevData::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        // Fields not named here, such as deviceControlType and remark, keep the value they had.
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) &&
               in.required("enableFlag", enableFlag) && in.required("appId", appId) && in.required("dvId", dvId) &&
               in.required("carId", carId) && in.required("carriageId", carriageId) &&
               in.required("deviceType", deviceType) && in.required("deviceSubType", deviceSubType) &&
               in.requiredOrKeep("deviceUuid", deviceUuid) && in.requiredOrKeep("deviceNum", deviceNum) &&
               in.requiredOrKeep("birdDeviceCode", birdDeviceCode) && in.requiredOrKeep("deviceName", deviceName) &&
               in.requiredOrKeep("deviceUserName", deviceUserName) &&
               in.requiredOrKeep("devicePassWord", devicePassWord) && in.requiredOrKeep("localIp", localIp) &&
               in.requiredOrKeep("port", port) && in.required("stream", stream) && in.required("coX", coX) &&
               in.required("coY", coY) && in.required("coZ", coZ);
    });
}

bool CarBasicData::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("id", id) && in.required("pid", pid) && in.required("label", label) &&
               in.requiredObject("attr", attr) && in.required("attr1", attr1);
    });
}

bool NettyHttpCarDevData::jsonToObject(const rapidjson::Value &object) {
    if (orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
            return in.required("id", id) && in.required("pid", pid) && in.required("label", label) &&
                   in.requiredObject("attr", attr) && in.requiredArrayOrNone("children", children);
        })) {
        return true;
    }
    // A device that failed; the host's operators watch standard output for this line.
    if (orlo::detail::readFailure().path.rfind("children[", 0) == 0) {
        // A path like children[0].attr.port passes the prefix test, while attr.carId, the car's
        // own failure, prints nothing.
        std::fputs("CarBasicData解析失败\n", stdout);
        // Without the flush the line could wait in the buffer when output goes to a pipe.
        std::fflush(stdout);
    }
    return false;
}
