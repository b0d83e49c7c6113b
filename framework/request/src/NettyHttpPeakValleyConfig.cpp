#include "NettyHttpPeakValleyConfig.h"

#include <string>
#include <vector>

#include "PayloadReader.h"
#include "Util/SqlPool.h"

bool NettyHttpPeakValleyConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) &&
               in.required("appId", appId) && in.required("pvcId", pvcId) &&
               in.required("startTime", startTime) && in.required("endTime", endTime) &&
               in.required("timeType", timeType);
    });
}

bool NettyHttpPeakValleyConfig::NettyClientDataSync() {
    std::vector<std::vector<std::string>> sqlRet;
    toolkit::SqlWriter sqlInsert(
        "INSERT INTO ORLO_DB.PeakValleyConfig(addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, "
        "appId, pvcId, startTime, endTime, timeType, remark) "
        "VALUES(            '?','?','?','?','?','?','?','?','?','?','?','?','?' )",
        true);
    sqlInsert << addTime << updateTime << createBy << updateBy << attr1 << attr2 << attr3 << appId << pvcId
              << startTime << endTime << timeType << remark;
    sqlInsert << sqlRet;
    return true;
}
