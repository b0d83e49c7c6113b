#include "NettyHttpPeakValleyConfig.h"

#include "PayloadReader.h"
#include "PayloadRows.h"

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
    orlo::detail::run(orlo::detail::kPeakValleyRule.insert, orlo::detail::peakValleyRow(*this), sqlRet);
    return true;
}

orlo::detail::PeakValleyRow orlo::detail::peakValleyRow(const NettyHttpPeakValleyConfig &period) {
    PeakValleyRow row;
    row.addTime = period.addTime;
    row.updateTime = period.updateTime;
    row.createBy = period.createBy;
    row.updateBy = period.updateBy;
    row.attr1 = period.attr1;
    row.attr2 = period.attr2;
    row.attr3 = period.attr3;
    row.appId = period.appId;
    row.pvcId = period.pvcId;
    row.startTime = period.startTime;
    row.endTime = period.endTime;
    row.timeType = period.timeType;
    row.remark = period.remark;
    return row;
}
