// Replies for tests: one of each configuration kind, and complete JSON texts of a train, its
// cars and their devices, built from the few values a test cares about. Every topology
// record also carries members that no step reads, so that a read which wrongly picked them
// up shows.
#pragma once

#include <string>
#include <vector>

#include "JsonText.h"

namespace orlo::test {

const char kCrowdingEntry[] = R"({
  "addTime": "2026-03-01 08:00:00", "updateTime": "2026-03-02 09:30:00",
  "createBy": 3, "updateBy": -4, "appId": 11, "configId": 12,
  "conKey": "crowding.level.high", "conValue": "0.85"
})";

const char kPeakValleyPeriod[] = R"({
  "addTime": "2026-03-01 08:00:00", "updateTime": "2026-03-02 09:30:00",
  "createBy": 3, "updateBy": -4, "appId": 11, "pvcId": 901,
  "startTime": "07:00", "endTime": "09:30", "timeType": 1,
  "enableFlag": 1, "attr1": "ignored", "remark": "ignored"
})";

// A device configuration for the device `dvId`.
inline std::string deviceConfigJson(int dvId) {
    return R"({
  "addTime": "2026-03-01 08:00:00", "updateTime": "2026-03-02 09:30:00",
  "createBy": 3, "updateBy": -4, "enableFlag": 1, "attr1": "[[0,0],[640,0],[640,360]]",
  "attr2": "a2", "attr3": "a3", "appId": 11, "dvConfigId": 70, "dvId": )" +
           std::to_string(dvId) + R"(, "algoType": 2,
  "remark": "from the server"
})";
}

inline std::string trainRecordJson(int carId, const std::string &carName, const std::string &carCode) {
    return R"({"addTime":"2026-01-05 08:00:00","updateTime":"2026-01-06 09:00:00","createBy":1,"updateBy":2,)"
           R"("enableFlag":1,"appId":7,"carId":)" +
           std::to_string(carId) + R"(,"carType":3,"carName":")" + carName + R"(","carCode":")" + carCode +
           R"(","attr1":"unread","parentCarCode":"unread","carImgUrl":"unread","orderNo":"unread","remark":"unread"})";
}

// `carId` is the device's own idea of its car; storing files it under the enclosing car.
inline std::string deviceRecordJson(int dvId, int carId) {
    const std::string n = std::to_string(dvId);
    return R"({"addTime":"2026-02-01 10:00:00","updateTime":"2026-02-02 11:00:00","createBy":4,"updateBy":5,)"
           R"("enableFlag":1,"appId":7,"dvId":)" +
           n + R"(,"carId":)" + std::to_string(carId) +
           R"(,"carriageId":2,"deviceType":1,"deviceSubType":6,"deviceUuid":"uuid-)" + n + R"(","deviceNum":"num-)" +
           n + R"(","birdDeviceCode":"bird-)" + n + R"(","deviceName":"camera )" + n +
           R"(","deviceUserName":"operator-)" + n + R"(","devicePassWord":"pw-)" + n + R"(-s3cret","localIp":"ip-)" +
           n + R"(","port":554,"stream":"rtsp://cam-)" + n +
           R"(/main","coX":"1.5","coY":"-2.25","coZ":"0","deviceMac":"unread","place":"unread","longitude":"unread",)"
           R"("latitude":"unread","imgUrl":"unread","remark":"unread","deviceControlType":9,"deviceSource":9})";
}

struct DeviceShape {
    int dvId;
    std::string label;
    int recordCarId = 999;
};

struct CarShape {
    int carId;
    std::string label;
    std::vector<DeviceShape> devices;
};

// Node ids: "train-<carId>", "car-<carId>", "dev-<dvId>"; each pid names its parent.
inline std::string treeJson(int trainId, const std::vector<CarShape> &cars) {
    const std::string train = "train-" + std::to_string(trainId);
    std::string text = R"({"id":")" + train + R"(","label":"Train )" + std::to_string(trainId) + R"(","attr":)" +
                       trainRecordJson(trainId, "Line 5", "L5-01") + R"(,"children":[)";
    for (std::size_t c = 0; c < cars.size(); ++c) {
        const CarShape &car = cars[c];
        const std::string carNode = "car-" + std::to_string(car.carId);
        text += (c ? "," : "") +
                (R"({"id":")" + carNode + R"(","pid":")" + train + R"(","label":")" + car.label + R"(","attr":)" +
                 trainRecordJson(car.carId, "Car " + std::to_string(car.carId), "C-" + std::to_string(car.carId)) +
                 R"(,"children":[)");
        for (std::size_t d = 0; d < car.devices.size(); ++d) {
            const DeviceShape &dev = car.devices[d];
            text += (d ? "," : "") +
                    (R"({"id":"dev-)" + std::to_string(dev.dvId) + R"(","pid":")" + carNode + R"(","label":")" +
                     dev.label + R"(","attr":)" + deviceRecordJson(dev.dvId, dev.recordCarId) + R"(,"attr1":)" +
                     std::to_string(d + 1) + "}");
        }
        text += "]}";
    }
    return text + "]}";
}

// Two cars, 12 with devices 501 and 502, 7 with device 503.
inline std::string smallTreeJson() {
    return treeJson(100, {{12, "Car 1", {{501, "Door"}, {502, "Aisle"}}}, {7, "Car 2", {{503, "Cab"}}}});
}

} // namespace orlo::test
