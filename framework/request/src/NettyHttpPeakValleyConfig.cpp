/*
 * Reads a peak/valley period, with its start and end kept as text, and stores it with a single
 * insert.
 */
#include "NettyHttpPeakValleyConfig.h"

#include "PayloadReader.h"
#include "PayloadRows.h"

bool NettyHttpPeakValleyConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        // The order matters on failure: if endTime fails, timeType is not reached and keeps its
        // earlier value.
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) && in.required("appId", appId) &&
               in.required("pvcId", pvcId) && in.required("startTime", startTime) && in.required("endTime", endTime) &&
               in.required("timeType", timeType);
    });
}

bool NettyHttpPeakValleyConfig::NettyClientDataSync() {
    return orlo::detail::store(orlo::detail::kPeakValleyRule.insert, orlo::detail::peakValleyRow(*this));
}
