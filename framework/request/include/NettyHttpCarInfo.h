// The root of a topology reply: the train, its cars and their devices. Read the whole
// tree with jsonToObject; after it returned true, NettyClientDataSync makes
// ORLO_DB.TrainInfo, CarData and DataSources follow it. Storing throws
// toolkit::SqlException on any database failure, with the statements before it applied.
//
// A tree without cars (`children` empty) is stored like any other: every CarData row is
// deleted and every DataSources row marked Del=1. A host that does not mean that refuses
// it before storing:
//     if (root.jsonToObject(payload) && !root.children.empty()) { root.NettyClientDataSync(); }
// A device node that fails to read prints one line, CarBasicData解析失败, on standard output.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "NettyHttpCarDevData.h"
#include "NettyHttpTrainInfo.h"
#include "OrloCoreExport.h"

class ORLO_CORE_API NettyHttpCarInfo {
public:
    // Cars are appended behind those `children` already holds, also when the read fails.
    bool jsonToObject(const rapidjson::Value &object);
    bool NettyClientDataSync();

    std::string id;
    std::string pid;
    std::string label;
    NettyHttpTrainInfo attr;
    std::string attr1;
    std::string child;
    std::vector<NettyHttpCarDevData> children;
};
