// What each synchronisation writes, held once for storing and for planning: the
// statement templates, and for every payload the value of each column it writes. A
// statement binds its marks by the column each mark stands for, so the template alone
// says which columns an insert or an update sets, and a plan reads those same columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class NettyHttpCrowdingDegreeConfig;
class NettyHttpDeviceConfig;
class NettyHttpPeakValleyConfig;

namespace orlo::detail {

using Rows = std::vector<std::vector<std::string>>;

// A template and the column of each of its '?' marks, in order: for an INSERT the
// column list, otherwise the column on the left of the mark's '='.
struct Statement {
    explicit Statement(const char *text);

    const char *text;
    std::string table; // as the template qualifies it, e.g. ORLO_DB.CarData
    std::vector<std::string> columns;
};

// The value of every column a payload writes, as the statement sends it (integers as
// decimal text). Columns are matched without regard to case, as the server does.
class Values {
public:
    Values &set(const char *column, std::string value);
    Values &set(const char *column, int32_t value) { return set(column, std::to_string(value)); }
    const std::string &operator[](std::string_view column) const; // std::logic_error when unset

    const std::vector<std::pair<const char *, std::string>> &cells() const { return _cells; }

private:
    std::vector<std::pair<const char *, std::string>> _cells;
};

bool sameColumn(std::string_view a, std::string_view b);

// Binds `values` to the marks of `statement` and runs it; throws toolkit::SqlException.
void run(const Statement &statement, const Values &values, Rows &sqlRet);
void run(const std::string &sql, Rows &sqlRet);

// Upserted rows: a lookup by key, then the update or the insert.
struct UpsertRule {
    const char *keyColumn;
    Statement lookup, update, insert;
};

const UpsertRule &trainRule();
const UpsertRule &carRule();
const UpsertRule &deviceRule();

// Templates over the node types: they name fields only, so a second build of the
// classes (the benchmarks compile one inside a namespace of its own) uses them too.
template <typename TrainRecord>
Values trainValues(const TrainRecord &train);
template <typename CarNode>
Values carValues(const CarNode &car);
// `carId` is the enclosing car's: a device is filed under the car that holds it.
template <typename DeviceNode>
Values deviceValues(int32_t carId, const DeviceNode &device);

// Rows the tree no longer holds are deleted, or marked by setting one column, by one
// statement: without condition when no id was written, else with the condition
// " WHERE <idColumn> NOT IN (ids)". The ids are decimal integers only.
struct RemovalRule {
    const char *table;
    const char *idColumn;
    const char *markColumn = nullptr; // null: the rows are deleted
    const char *markValue = nullptr;

    std::string text(const std::vector<int32_t> &ids) const;
    std::string condition(const std::vector<int32_t> &ids) const;
};

const RemovalRule &carRemoval();
const RemovalRule &deviceMarking();

const Statement &crowdingDegreeInsert();
const Statement &peakValleyInsert();
const Statement &deviceConfigUpdate();

Values crowdingDegreeValues(const NettyHttpCrowdingDegreeConfig &entry);
Values peakValleyValues(const NettyHttpPeakValleyConfig &period);
Values deviceConfigValues(const NettyHttpDeviceConfig &config);

template <typename TrainRecord>
Values trainValues(const TrainRecord &train) {
    Values v;
    v.set("carId", train.carId).set("carCode", train.carCode).set("carName", train.carName);
    v.set("enableFlag", train.enableFlag);
    return v;
}

// A new car row starts with nothing loaded and no grade; updates leave those columns.
template <typename CarNode>
Values carValues(const CarNode &car) {
    const auto &record = car.attr;
    Values v;
    v.set("NoLoad", 0).set("DynamicLoad", 0).set("Grade", 0).set("Num", 0);
    v.set("CarId", record.carId).set("label", car.label).set("PId", car.pid).set("carriageCode", car.id);
    v.set("enableFlag", record.enableFlag).set("addTime", record.addTime).set("updateTime", record.updateTime);
    return v;
}

// A device written again is no longer removed; Play and Num are the device
// configuration's and the pipeline's once the row exists.
template <typename DeviceNode>
Values deviceValues(int32_t carId, const DeviceNode &device) {
    const auto &record = device.attr;
    Values v;
    v.set("dv_Id", record.dvId).set("CarId", carId).set("Uri", record.stream).set("IP", record.localIp);
    v.set("PId", device.pid).set("label", device.label).set("addTime", record.addTime);
    v.set("updateTime", record.updateTime).set("Del", 0).set("Play", 0).set("Num", 0);
    return v;
}

} // namespace orlo::detail
