// The analysis-algorithm configuration of one device (video source): read it from its JSON
// object, then write its range (attr1) and enable flag into RecognitionRange and Play of the
// device's existing ORLO_DB.DataSources rows. A device without a row is left alone. Store
// only after jsonToObject returned true; storing throws toolkit::SqlException on any
// database failure.
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"

class ORLO_CORE_API NettyHttpDeviceConfig {
public:
    bool jsonToObject(const rapidjson::Value &object);
    bool NettyClientDataSync();

    std::string addTime;
    std::string updateTime;
    int32_t createBy = 0;
    int32_t updateBy = 0;
    int32_t enableFlag = 0;
    std::string attr1; // the recognition range; empty when the server sent no string
    std::string attr2;
    std::string attr3;
    int32_t appId = 0;
    int32_t dvConfigId = 0;
    int32_t dvId = 0;
    int32_t algoType = 0;
    std::string remark;
};
