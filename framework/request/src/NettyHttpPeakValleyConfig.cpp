#include "NettyHttpPeakValleyConfig.h"

#include "PayloadReader.h"
#include "SyncRules.h"

bool NettyHttpPeakValleyConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) && in.required("appId", appId) &&
               in.required("pvcId", pvcId) && in.required("startTime", startTime) && in.required("endTime", endTime) &&
               in.required("timeType", timeType);
    });
}

bool NettyHttpPeakValleyConfig::NettyClientDataSync() {
    orlo::detail::Rows sqlRet;
    orlo::detail::run(orlo::detail::peakValleyInsert(), orlo::detail::peakValleyValues(*this), sqlRet);
    return true;
}
