// Topology replies of any size, shaped like the management server's (every member a real
// reply carries, the unread ones included, with values of real lengths).
#pragma once

#include <string>

namespace orlo::bench {

// The whole reply text, {"code":200,"msg":"success","data":{...}}, of one train with `cars`
// cars of `devicesPerCar` devices each. Car c (from 0) has carId 101 + c; its device d has
// dvId (c + 1) * 1000 + d + 1, so ids are unique up to 999 devices per car.
std::string topologyReply(int cars, int devicesPerCar);

} // namespace orlo::bench
