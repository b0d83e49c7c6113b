#include "NettyHttpCarInfo.h"

#include <cstdint>
#include <string>
#include <vector>

#include "PayloadReader.h"
#include "SyncRules.h"

namespace {

using orlo::detail::Rows;
using orlo::detail::UpsertRule;
using orlo::detail::Values;

// A lookup decides by its row count alone, never by the row's content.
void upsert(const UpsertRule &rule, const Values &values, Rows &sqlRet) {
    orlo::detail::run(rule.lookup, values, sqlRet);
    orlo::detail::run(sqlRet.empty() ? rule.insert : rule.update, values, sqlRet);
}

} // namespace

bool NettyHttpCarInfo::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("id", id) && in.required("label", label) && in.requiredObject("attr", attr) &&
               in.childArray("children", children, orlo::detail::NotAnArray::Fails);
    });
}

// No transaction and nothing caught: each statement stands on its own, and a failure
// leaves the ones before it applied, so running the same tree again completes the work.
bool NettyHttpCarInfo::NettyClientDataSync() {
    Rows sqlRet;
    std::vector<int32_t> ids;

    upsert(orlo::detail::trainRule(), orlo::detail::trainValues(attr), sqlRet);

    for (const NettyHttpCarDevData &car : children) {
        upsert(orlo::detail::carRule(), orlo::detail::carValues(car), sqlRet);
        ids.push_back(car.attr.carId);
    }
    orlo::detail::run(orlo::detail::carRemoval().text(ids), sqlRet);

    ids.clear();
    for (const NettyHttpCarDevData &car : children) {
        for (const CarBasicData &device : car.children) {
            upsert(orlo::detail::deviceRule(), orlo::detail::deviceValues(car.attr.carId, device), sqlRet);
            ids.push_back(device.attr.dvId);
        }
    }
    orlo::detail::run(orlo::detail::deviceMarking().text(ids), sqlRet);
    return true;
}
