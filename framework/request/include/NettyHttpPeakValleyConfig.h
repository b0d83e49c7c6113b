// A peak/valley period from the management server: read it from its JSON object, then
// append it to ORLO_DB.PeakValleyConfig. Store only after jsonToObject returned true;
// storing throws toolkit::SqlException on any database failure.
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"

class ORLO_CORE_API NettyHttpPeakValleyConfig {
public:
    bool jsonToObject(const rapidjson::Value &object);
    bool NettyClientDataSync();

    std::string addTime;
    std::string updateTime;
    int32_t createBy = 0;
    int32_t updateBy = 0;
    std::string attr1;
    std::string attr2;
    std::string attr3;
    int32_t appId = 0;
    int32_t pvcId = 0;
    std::string startTime;
    std::string endTime;
    int32_t timeType = 0;
    std::string remark;
};
