// The rows each payload is stored by, filled from its fields: defined in the payload's own
// source, used by its NettyClientDataSync and by the plan.
#pragma once

#include <cstdint>

#include "SyncRules.h"

class CarBasicData;
class NettyHttpCarDevData;
class NettyHttpCrowdingDegreeConfig;
class NettyHttpDeviceConfig;
class NettyHttpPeakValleyConfig;
class NettyHttpTrainInfo;

namespace orlo::detail {

TrainRow trainRow(const NettyHttpTrainInfo &train);
CarRow carRow(const NettyHttpCarDevData &car);
// A device is filed under the car that holds it, whatever carId its record names.
DeviceRow deviceRow(int32_t carId, const CarBasicData &device);

CrowdingDegreeRow crowdingDegreeRow(const NettyHttpCrowdingDegreeConfig &entry);
PeakValleyRow peakValleyRow(const NettyHttpPeakValleyConfig &period);
DeviceConfigRow deviceConfigRow(const NettyHttpDeviceConfig &config);

} // namespace orlo::detail
