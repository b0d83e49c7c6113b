#include "NettyHttpCarInfo.h"

#include <cstdint>
#include <string>
#include <vector>

#include "PayloadReader.h"
#include "PayloadRows.h"

namespace {

// A lookup decides by its row count alone, never by the row's content.
template <typename Row, std::size_t U, std::size_t I>
void upsert(const orlo::detail::UpsertRule<Row, U, I> &rule, const Row &row, orlo::detail::Rows &sqlRet) {
    orlo::detail::run(rule.lookup, row, sqlRet);
    if (sqlRet.empty()) {
        orlo::detail::run(rule.insert, row, sqlRet);
    } else {
        orlo::detail::run(rule.update, row, sqlRet);
    }
}

} // namespace

bool NettyHttpCarInfo::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("id", id) && in.required("label", label) && in.requiredObject("attr", attr) &&
               in.requiredArray("children", children);
    });
}

// No transaction and nothing caught: each statement stands on its own, and a failure
// leaves the ones before it applied, so running the same tree again completes the work.
bool NettyHttpCarInfo::NettyClientDataSync() {
    using namespace orlo::detail;
    Rows sqlRet;
    std::vector<int32_t> ids;

    upsert(kTrainRule, trainRow(attr), sqlRet);

    for (const NettyHttpCarDevData &car : children) {
        upsert(kCarRule, carRow(car), sqlRet);
        ids.push_back(car.attr.carId);
    }
    run(kCarRemoval.text(ids), sqlRet);

    ids.clear();
    for (const NettyHttpCarDevData &car : children) {
        for (const CarBasicData &device : car.children) {
            upsert(kDeviceRule, deviceRow(car.attr.carId, device), sqlRet);
            ids.push_back(device.attr.dvId);
        }
    }
    run(kDeviceMarking.text(ids), sqlRet);
    return true;
}
