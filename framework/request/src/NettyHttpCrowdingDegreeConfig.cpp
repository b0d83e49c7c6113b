#include "NettyHttpCrowdingDegreeConfig.h"

#include <string>
#include <vector>

#include "PayloadReader.h"
#include "Util/SqlPool.h"

bool NettyHttpCrowdingDegreeConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) &&
               in.required("appId", appId) && in.required("configId", configId) &&
               in.required("conKey", conKey) && in.required("conValue", conValue);
    });
}

bool NettyHttpCrowdingDegreeConfig::NettyClientDataSync() {
    std::vector<std::vector<std::string>> sqlRet;
    toolkit::SqlWriter sqlInsert(
        "INSERT INTO ORLO_DB.SystemConfig(addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, "
        "appId, configId, conKey, conValue, active, remark) "
        "VALUES(            '?','?','?','?','?','?','?','?','?','?','?','?','?' )",
        true);
    sqlInsert << addTime << updateTime << createBy << updateBy << attr1 << attr2 << attr3 << appId << configId
              << conKey << conValue << active << remark;
    sqlInsert << sqlRet;
    return true;
}
