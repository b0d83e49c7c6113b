// The lower two levels of the topology tree: a car node (NettyHttpCarDevData) owns its
// device nodes (CarBasicData), and each device node holds its device record (CarDevData).
// Nodes are filled only through NettyHttpCarInfo::jsonToObject of the root that owns them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "NettyHttpTrainInfo.h"
#include "OrloCoreExport.h"

// What the server keeps about one device (a video source). deviceUserName and
// devicePassWord are the device's credentials: they stay in this record and its copies
// and are never stored, printed or handed on.
class ORLO_CORE_API CarDevData {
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
    int32_t dvId = 0;
    std::string parentDvId;
    std::string linkDvId;
    int32_t carId = 0; // the server's own; rows are filed under the enclosing car's carId
    int32_t carriageId = 0;
    int32_t deviceType = 0;
    int32_t deviceSubType = 0;
    int32_t deviceControlType = 0;
    int32_t deviceSource = 0;
    std::string deviceUuid;
    std::string deviceNum;
    std::string birdDeviceCode;
    std::string deviceName;
    std::string deviceUserName;
    std::string devicePassWord;
    std::string localIp;
    int32_t port = 0;
    std::string deviceMac;
    std::string stream;
    std::string place;
    std::string longitude;
    std::string latitude;
    std::string coX;
    std::string coY;
    std::string coZ;
    std::string uploadId;
    std::string imgUrl;
    std::string remark;
    std::string orderNo;
};

// A device node: the leaf level, so `children` is only a text that no read assigns.
class ORLO_CORE_API CarBasicData {
public:
    bool jsonToObject(const rapidjson::Value &object);

    std::string id;
    std::string pid;
    std::string label;
    CarDevData attr;
    int32_t attr1 = 0;
    std::string child;
    std::string children;
};

// A car node. A read appends its devices behind those `children` already holds; a
// `children` member that is not an array reads as a car without devices.
class ORLO_CORE_API NettyHttpCarDevData {
public:
    bool jsonToObject(const rapidjson::Value &object);

    std::string id;
    std::string pid;
    std::string label;
    NettyHttpTrainInfo attr;
    std::string attr1;
    std::string child;
    std::vector<CarBasicData> children;
};
