/*
 * Reads a train's record from a JSON object as one chain of required members; since && runs left
 * to right, a missing carId leaves addTime through appId assigned and carType through carCode
 * untouched.
 */
#include "NettyHttpTrainInfo.h"

#include "PayloadReader.h"

bool NettyHttpTrainInfo::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) &&
               in.required("enableFlag", enableFlag) && in.required("appId", appId) && in.required("carId", carId) &&
               in.required("carType", carType) && in.required("carName", carName) && in.required("carCode", carCode);
    });
}
