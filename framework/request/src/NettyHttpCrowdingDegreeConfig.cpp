#include "NettyHttpCrowdingDegreeConfig.h"

#include "PayloadReader.h"
#include "PayloadRows.h"

bool NettyHttpCrowdingDegreeConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) && in.required("appId", appId) &&
               in.required("configId", configId) && in.required("conKey", conKey) && in.required("conValue", conValue);
    });
}

bool NettyHttpCrowdingDegreeConfig::NettyClientDataSync() {
    orlo::detail::Rows sqlRet;
    orlo::detail::run(orlo::detail::kCrowdingDegreeRule.insert, orlo::detail::crowdingDegreeRow(*this), sqlRet);
    return true;
}

orlo::detail::CrowdingDegreeRow orlo::detail::crowdingDegreeRow(const NettyHttpCrowdingDegreeConfig &entry) {
    CrowdingDegreeRow row;
    row.addTime = entry.addTime;
    row.updateTime = entry.updateTime;
    row.createBy = entry.createBy;
    row.updateBy = entry.updateBy;
    row.attr1 = entry.attr1;
    row.attr2 = entry.attr2;
    row.attr3 = entry.attr3;
    row.appId = entry.appId;
    row.configId = entry.configId;
    row.conKey = entry.conKey;
    row.conValue = entry.conValue;
    row.active = entry.active;
    row.remark = entry.remark;
    return row;
}
