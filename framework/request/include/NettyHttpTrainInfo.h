// The train record: the `attr` object of the topology root (the train itself) and of every
// car node. It has no storage of its own; NettyHttpCarInfo::NettyClientDataSync writes the
// fields it needs into TrainInfo and CarData.
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"

class ORLO_CORE_API NettyHttpTrainInfo {
public:
    bool jsonToObject(const rapidjson::Value &object);

    std::string addTime;
    std::string updateTime;
    int32_t createBy = 0;
    int32_t updateBy = 0;
    int32_t enableFlag = 0;
    std::string attr1;
    std::string attr2;
    std::string attr3;
    int32_t appId = 0;
    int32_t carId = 0;
    int32_t carType = 0;
    std::string carName;
    std::string parentCarCode;
    std::string carCode;
    std::string carImgUrl;
    std::string orderNo;
    std::string remark;
};
