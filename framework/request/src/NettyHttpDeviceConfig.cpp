/*
 * Reads a device's algorithm configuration and applies it through an update alone, in which attr1
 * is the one member allowed to come without a string.
 */
#include "NettyHttpDeviceConfig.h"

#include "PayloadReader.h"
#include "PayloadRows.h"

bool NettyHttpDeviceConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) &&
               in.required("enableFlag", enableFlag) && in.requiredOrEmpty("attr1", attr1) &&
               in.required("appId", appId) && in.required("dvConfigId", dvConfigId) && in.required("dvId", dvId) &&
               in.required("algoType", algoType);
    });
}

bool NettyHttpDeviceConfig::NettyClientDataSync() {
    // With no insert to fall back on, a configuration stored before its device has a row must be
    // stored again afterwards.
    return orlo::detail::store(orlo::detail::kDeviceConfigRule.update, orlo::detail::deviceConfigRow(*this));
}
