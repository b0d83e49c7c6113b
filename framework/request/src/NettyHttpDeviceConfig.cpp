#include "NettyHttpDeviceConfig.h"

#include <string>
#include <vector>

#include "PayloadReader.h"
#include "Util/SqlPool.h"

bool NettyHttpDeviceConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) &&
               in.required("enableFlag", enableFlag) && in.stringOrEmpty("attr1", attr1) &&
               in.required("appId", appId) && in.required("dvConfigId", dvConfigId) &&
               in.required("dvId", dvId) && in.required("algoType", algoType);
    });
}

bool NettyHttpDeviceConfig::NettyClientDataSync() {
    std::vector<std::vector<std::string>> sqlRet;
    toolkit::SqlWriter sqlUpdate("UPDATE ORLO_DB.DataSources SET RecognitionRange = '?', Play='?' WHERE dv_Id='?' ",
                                 true);
    sqlUpdate << attr1 << enableFlag << dvId;
    sqlUpdate << sqlRet;
    return true;
}
