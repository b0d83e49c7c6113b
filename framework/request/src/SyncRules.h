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

class CarBasicData;
class NettyHttpCarDevData;
class NettyHttpCrowdingDegreeConfig;
class NettyHttpDeviceConfig;
class NettyHttpPeakValleyConfig;
class NettyHttpTrainInfo;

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

Values trainValues(const NettyHttpTrainInfo &train);
Values carValues(const NettyHttpCarDevData &car);
// `carId` is the enclosing car's: a device is filed under the car that holds it.
Values deviceValues(int32_t carId, const CarBasicData &device);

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

} // namespace orlo::detail
