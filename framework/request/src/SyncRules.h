// What each synchronisation writes, held once for storing and for planning: the statement
// texts, the row each statement is bound from, and how a row binds each mark. The payload
// sources fill the rows from their fields; the rules know the rows only.
//
// A binding returns Values<N>, one value per mark of its statement, and builds it with
// values(...): a value left out (or one too many) does not compile, and a text whose marks
// are not N fails the static_assert beside it. The column of each mark is written out for
// the plan; a test checks each list against its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orlo::detail {

using Rows = std::vector<std::vector<std::string>>;

template <std::size_t N>
using Values = std::array<std::string, N>;

// As the statement sends it: integers as decimal text.
inline std::string text(const std::string &value) { return value; }
inline std::string text(int32_t value) { return std::to_string(value); }

template <typename... Given>
Values<sizeof...(Given)> values(const Given &...given) {
    return {text(given)...};
}

constexpr std::size_t markCount(const char *sql) {
    std::size_t marks = 0;
    for (; *sql; ++sql) {
        marks += sql[0] == '\'' && sql[1] == '?' && sql[2] == '\'';
    }
    return marks;
}

template <typename Row, std::size_t N>
struct Statement {
    const char *text;
    std::array<const char *, N> columns; // of each mark, in order
    Values<N> (*bind)(const Row &);
};

template <typename Row, std::size_t N>
constexpr bool marksFit(const Statement<Row, N> &statement) {
    return markCount(statement.text) == N;
}

// Binds `row` to the marks of `statement` and runs it; throws toolkit::SqlException.
void send(const char *text, const std::string *values, std::size_t count, Rows &sqlRet);
void run(const std::string &sql, Rows &sqlRet);

template <typename Row, std::size_t N>
void run(const Statement<Row, N> &statement, const Row &row, Rows &sqlRet) {
    const Values<N> bound = statement.bind(row);
    send(statement.text, bound.data(), N, sqlRet);
}

// Upserted rows: a lookup by key, then the update or the insert. The update's condition is
// the key's; the plan reads the columns the update sets before its WHERE.
template <typename Row, std::size_t U, std::size_t I>
struct UpsertRule {
    const char *table; // as the statements qualify it
    const char *keyColumn;
    int32_t Row::*key;
    Statement<Row, 1> lookup;
    Statement<Row, U> update;
    Statement<Row, I> insert;
};

template <typename Row, std::size_t U, std::size_t I>
constexpr bool marksFit(const UpsertRule<Row, U, I> &rule) {
    return marksFit(rule.lookup) && marksFit(rule.update) && marksFit(rule.insert);
}

// Configuration entries: appended without lookup.
template <typename Row, std::size_t N>
struct AppendRule {
    const char *table;
    const char *idColumn;
    int32_t Row::*id;
    Statement<Row, N> insert;
};

// Rows changed where they exist, and left alone where they do not.
template <typename Row, std::size_t N>
struct UpdateRule {
    const char *table;
    const char *keyColumn;
    int32_t Row::*key;
    Statement<Row, N> update;
};

struct TrainRow {
    int32_t carId = 0;
    std::string carCode, carName;
    int32_t enableFlag = 0;
};

// A new car row starts with nothing loaded and no grade; updates leave those columns.
struct CarRow {
    int32_t carId = 0;
    std::string label, pid, carriageCode;
    int32_t enableFlag = 0;
    std::string addTime, updateTime;
};

// A device written again is no longer removed; Play and Num are the device configuration's
// and the pipeline's once the row exists. `carId` is the enclosing car's.
struct DeviceRow {
    int32_t dvId = 0, carId = 0;
    std::string uri, ip, pid, label, addTime, updateTime;
};

// Runs of blanks and trailing blanks in the texts below are the system's own: sent as they stand, pinned by tests.
inline constexpr UpsertRule<TrainRow, 4, 4> kTrainRule{
    "ORLO_DB.TrainInfo",
    "carId",
    &TrainRow::carId,
    {"SELECT * FROM ORLO_DB.TrainInfo WHERE carId='?'", {"carId"}, [](const TrainRow &r) { return values(r.carId); }},
    {"UPDATE ORLO_DB.TrainInfo SET carCode='?',carName='?',enableFlag='?' WHERE carId='?'",
     {"carCode", "carName", "enableFlag", "carId"},
     [](const TrainRow &r) { return values(r.carCode, r.carName, r.enableFlag, r.carId); }},
    {"INSERT INTO ORLO_DB.TrainInfo(carId,carCode, carName, enableFlag) VALUES('?', '?', '?', '?')",
     {"carId", "carCode", "carName", "enableFlag"},
     [](const TrainRow &r) { return values(r.carId, r.carCode, r.carName, r.enableFlag); }}};
static_assert(marksFit(kTrainRule));

inline constexpr UpsertRule<CarRow, 7, 11> kCarRule{
    "ORLO_DB.CarData",
    "CarId",
    &CarRow::carId,
    {"SELECT * FROM ORLO_DB.CarData WHERE CarId='?'", {"CarId"}, [](const CarRow &r) { return values(r.carId); }},
    {"UPDATE ORLO_DB.CarData SET label='?',PId='?',enableFlag='?',addTime='?',updateTime='?',"
     "carriageCode='?' WHERE CarId='?'",
     {"label", "PId", "enableFlag", "addTime", "updateTime", "carriageCode", "CarId"},
     [](const CarRow &r) {
         return values(r.label, r.pid, r.enableFlag, r.addTime, r.updateTime, r.carriageCode, r.carId);
     }},
    {"INSERT INTO ORLO_DB.CarData(NoLoad,DynamicLoad,Grade,Num,label,PId,CarId,enableFlag,addTime,"
     "carriageCode,updateTime)                VALUES('?','?','?','?','?','?','?','?','?','?','?')",
     {"NoLoad", "DynamicLoad", "Grade", "Num", "label", "PId", "CarId", "enableFlag", "addTime", "carriageCode",
      "updateTime"},
     [](const CarRow &r) {
         return values(0, 0, 0, 0, r.label, r.pid, r.carId, r.enableFlag, r.addTime, r.carriageCode, r.updateTime);
     }}};
static_assert(marksFit(kCarRule));

inline constexpr UpsertRule<DeviceRow, 9, 11> kDeviceRule{
    "ORLO_DB.DataSources",
    "dv_Id",
    &DeviceRow::dvId,
    {"SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='?'", {"dv_Id"}, [](const DeviceRow &r) { return values(r.dvId); }},
    {"UPDATE ORLO_DB.DataSources SET CarId='?',Uri='?',PId='?',label='?',Del='?',addTime='?',"
     "updateTime='?',IP='?' WHERE dv_Id='?'",
     {"CarId", "Uri", "PId", "label", "Del", "addTime", "updateTime", "IP", "dv_Id"},
     [](const DeviceRow &r) {
         return values(r.carId, r.uri, r.pid, r.label, 0, r.addTime, r.updateTime, r.ip, r.dvId);
     }},
    {"INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,updateTime,IP,dv_Id)"
     "                    VALUES('?','?','?','?','?','?','?','?','?','?','?')",
     {"CarId", "Uri", "Play", "PId", "label", "Num", "Del", "addTime", "updateTime", "IP", "dv_Id"},
     [](const DeviceRow &r) {
         return values(r.carId, r.uri, 0, r.pid, r.label, 0, 0, r.addTime, r.updateTime, r.ip, r.dvId);
     }}};
static_assert(marksFit(kDeviceRule));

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

// The removal spells the car-id column carId, the car statements CarId: one column.
inline constexpr RemovalRule kCarRemoval{"ORLO_DB.CarData", "carId"};
inline constexpr RemovalRule kDeviceMarking{"ORLO_DB.DataSources", "dv_Id", "Del", "1"};

// The audit header and the entry's own fields, as both configuration tables lay them out.
struct ConfigRow {
    std::string addTime, updateTime;
    int32_t createBy = 0, updateBy = 0;
    std::string attr1, attr2, attr3;
    int32_t appId = 0;
};

struct CrowdingDegreeRow : ConfigRow {
    int32_t configId = 0;
    std::string conKey, conValue, active, remark;
};

struct PeakValleyRow : ConfigRow {
    int32_t pvcId = 0;
    std::string startTime, endTime;
    int32_t timeType = 0;
    std::string remark;
};

inline constexpr AppendRule<CrowdingDegreeRow, 13> kCrowdingDegreeRule{
    "ORLO_DB.SystemConfig",
    "configId",
    &CrowdingDegreeRow::configId,
    {"INSERT INTO ORLO_DB.SystemConfig(addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, "
     "appId, configId, conKey, conValue, active, remark) "
     "VALUES(            '?','?','?','?','?','?','?','?','?','?','?','?','?' )",
     {"addTime", "updateTime", "createBy", "updateBy", "attr1", "attr2", "attr3", "appId", "configId", "conKey",
      "conValue", "active", "remark"},
     [](const CrowdingDegreeRow &r) {
         return values(r.addTime, r.updateTime, r.createBy, r.updateBy, r.attr1, r.attr2, r.attr3, r.appId, r.configId,
                       r.conKey, r.conValue, r.active, r.remark);
     }}};
static_assert(marksFit(kCrowdingDegreeRule.insert));

inline constexpr AppendRule<PeakValleyRow, 13> kPeakValleyRule{
    "ORLO_DB.PeakValleyConfig",
    "pvcId",
    &PeakValleyRow::pvcId,
    {"INSERT INTO ORLO_DB.PeakValleyConfig(addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, "
     "appId, pvcId, startTime, endTime, timeType, remark) "
     "VALUES(            '?','?','?','?','?','?','?','?','?','?','?','?','?' )",
     {"addTime", "updateTime", "createBy", "updateBy", "attr1", "attr2", "attr3", "appId", "pvcId", "startTime",
      "endTime", "timeType", "remark"},
     [](const PeakValleyRow &r) {
         return values(r.addTime, r.updateTime, r.createBy, r.updateBy, r.attr1, r.attr2, r.attr3, r.appId, r.pvcId,
                       r.startTime, r.endTime, r.timeType, r.remark);
     }}};
static_assert(marksFit(kPeakValleyRule.insert));

// Only the range and the flag: the rest of the row is the topology's.
struct DeviceConfigRow {
    int32_t dvId = 0;
    std::string range;
    int32_t play = 0;
};

inline constexpr UpdateRule<DeviceConfigRow, 3> kDeviceConfigRule{
    "ORLO_DB.DataSources",
    "dv_Id",
    &DeviceConfigRow::dvId,
    {"UPDATE ORLO_DB.DataSources SET RecognitionRange = '?', Play='?' WHERE dv_Id='?' ",
     {"RecognitionRange", "Play", "dv_Id"},
     [](const DeviceConfigRow &r) { return values(r.range, r.play, r.dvId); }}};
static_assert(marksFit(kDeviceConfigRule.update));

bool sameColumn(const char *a, const char *b);

} // namespace orlo::detail
