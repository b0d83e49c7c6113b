// A crowding-degree configuration entry from the management server: read it from its JSON
// object, then append it to ORLO_DB.SystemConfig. Store only after jsonToObject returned
// true; storing throws toolkit::SqlException on any database failure.
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"

class ORLO_CORE_API NettyHttpCrowdingDegreeConfig {
public:
    bool jsonToObject(const rapidjson::Value &object);
    bool NettyClientDataSync();

    std::string addTime;
    std::string updateTime;
    int32_t createBy = 0;
    int32_t updateBy = 0;
    int32_t enableFlag = 0; // neither read nor stored
    std::string attr1;
    std::string attr2;
    std::string attr3;
    int32_t appId = 0;
    int32_t configId = 0;
    std::string conKey;
    std::string conValue;
    std::string active;
    std::string remark;
};
