#include "NettyHttpCarInfo.h"

#include <cstdint>
#include <string>
#include <unordered_set>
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

// One level of rows inside a transaction scope: every lookup sent before any write of the
// level, then each write as its lookup's answer decides. A key written earlier in the level
// has its row by then, as its lookup would have found had it run after that write; no write
// of a level changes what a lookup of another key or of a later level finds.
template <typename Row, std::size_t U, std::size_t I>
void upsertAhead(const orlo::detail::UpsertRule<Row, U, I> &rule, const std::vector<Row> &rows) {
    using namespace orlo::detail;
    std::vector<Ticket> lookups;
    lookups.reserve(rows.size());
    for (const Row &row : rows) {
        lookups.push_back(sendAhead(rule.lookup, row));
    }
    std::unordered_set<int32_t> written;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool exists = found(lookups[i]) || written.count(rows[i].*rule.key) != 0;
        if (exists) {
            sendAhead(rule.update, rows[i]);
        } else {
            sendAhead(rule.insert, rows[i]);
        }
        written.insert(rows[i].*rule.key);
    }
}

// The same statements as below, level by level, each answer read before COMMIT.
void syncAhead(const NettyHttpCarInfo &root) {
    using namespace orlo::detail;
    std::vector<int32_t> ids;

    upsertAhead(kTrainRule, std::vector<TrainRow>{trainRow(root.attr)});

    std::vector<CarRow> cars;
    for (const NettyHttpCarDevData &car : root.children) {
        cars.push_back(carRow(car));
        ids.push_back(car.attr.carId);
    }
    upsertAhead(kCarRule, cars);
    sendAhead(kCarRemoval.text(ids));

    ids.clear();
    std::vector<DeviceRow> devices;
    for (const NettyHttpCarDevData &car : root.children) {
        for (const CarBasicData &device : car.children) {
            devices.push_back(deviceRow(car.attr.carId, device));
            ids.push_back(device.attr.dvId);
        }
    }
    upsertAhead(kDeviceRule, devices);
    sendAhead(kDeviceMarking.text(ids));
    finishAhead();
}

} // namespace

bool NettyHttpCarInfo::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("id", id) && in.required("label", label) && in.requiredObject("attr", attr) &&
               in.requiredArray("children", children);
    });
}

// Nothing caught. Outside a transaction each statement stands on its own, and a failure
// leaves the ones before it applied, so running the same tree again completes the work.
bool NettyHttpCarInfo::NettyClientDataSync() {
    using namespace orlo::detail;
    if (aheadOpen()) {
        syncAhead(*this);
        return true;
    }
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
