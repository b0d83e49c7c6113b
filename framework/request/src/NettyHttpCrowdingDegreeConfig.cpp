/*
 * Reads a crowding-degree entry member by member, stopping at the first failure, and stores it
 * with a single insert.
 */
#include "NettyHttpCrowdingDegreeConfig.h"

#include "PayloadReader.h"
#include "PayloadRows.h"

bool NettyHttpCrowdingDegreeConfig::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("addTime", addTime) && in.required("updateTime", updateTime) &&
               in.required("createBy", createBy) && in.required("updateBy", updateBy) && in.required("appId", appId) &&
               in.required("configId", configId) && in.required("conKey", conKey) && in.required("conValue", conValue);
    });
}

bool NettyHttpCrowdingDegreeConfig::NettyClientDataSync() {
    // No lookup comes first, so storing the same entry twice sends the insert twice.
    return orlo::detail::store(orlo::detail::kCrowdingDegreeRule.insert, orlo::detail::crowdingDegreeRow(*this));
}
