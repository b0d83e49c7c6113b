// The rows each payload is stored by, filled from its fields: used by its
// NettyClientDataSync, by the plan and by the benchmarks.
#pragma once

#include <cstdint>

#include "NettyHttpCarDevData.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "NettyHttpTrainInfo.h"
#include "SyncRules.h"

namespace orlo::detail {

inline TrainRow trainRow(const NettyHttpTrainInfo &train) {
    TrainRow row;
    row.carId = train.carId;
    row.carCode = train.carCode;
    row.carName = train.carName;
    row.enableFlag = train.enableFlag;
    return row;
}

inline CarRow carRow(const NettyHttpCarDevData &car) {
    CarRow row;
    row.carId = car.attr.carId;
    row.label = car.label;
    row.pid = car.pid;
    row.carriageCode = car.id;
    row.enableFlag = car.attr.enableFlag;
    row.addTime = car.attr.addTime;
    row.updateTime = car.attr.updateTime;
    return row;
}

// A device is filed under the car that holds it, whatever carId its record names.
inline DeviceRow deviceRow(int32_t carId, const CarBasicData &device) {
    DeviceRow row;
    row.dvId = device.attr.dvId;
    row.carId = carId;
    row.uri = device.attr.stream;
    row.ip = device.attr.localIp;
    row.pid = device.pid;
    row.label = device.label;
    row.addTime = device.attr.addTime;
    row.updateTime = device.attr.updateTime;
    return row;
}

// The audit header both configuration classes carry under the same names.
template <typename Entry>
void fillHeader(ConfigRow &row, const Entry &entry) {
    row.addTime = entry.addTime;
    row.updateTime = entry.updateTime;
    row.createBy = entry.createBy;
    row.updateBy = entry.updateBy;
    row.attr1 = entry.attr1;
    row.attr2 = entry.attr2;
    row.attr3 = entry.attr3;
    row.appId = entry.appId;
}

inline CrowdingDegreeRow crowdingDegreeRow(const NettyHttpCrowdingDegreeConfig &entry) {
    CrowdingDegreeRow row;
    fillHeader(row, entry);
    row.configId = entry.configId;
    row.conKey = entry.conKey;
    row.conValue = entry.conValue;
    row.active = entry.active;
    row.remark = entry.remark;
    return row;
}

inline PeakValleyRow peakValleyRow(const NettyHttpPeakValleyConfig &period) {
    PeakValleyRow row;
    fillHeader(row, period);
    row.pvcId = period.pvcId;
    row.startTime = period.startTime;
    row.endTime = period.endTime;
    row.timeType = period.timeType;
    row.remark = period.remark;
    return row;
}

inline DeviceConfigRow deviceConfigRow(const NettyHttpDeviceConfig &config) {
    DeviceConfigRow row;
    row.dvId = config.dvId;
    row.range = config.attr1;
    row.play = config.enableFlag;
    return row;
}

} // namespace orlo::detail
