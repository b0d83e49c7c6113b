// What each synchronisation writes, held once for storing and for planning: the statement
// texts, the row each statement is bound from, and what each mark binds. The payload
// sources fill the rows from their fields; the rules know the rows only.
//
// Each mark of a statement is one line: its column and the row's field (or a constant)
// it binds, so a statement's columns and its bindings cannot part. A text whose marks are
// not as many as the lines, or that names another column at a mark than its line does,
// fails the static_assert beside it.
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

constexpr std::size_t markCount(const char *sql) {
    std::size_t marks = 0;
    for (; *sql; ++sql) {
        marks += sql[0] == '\'' && sql[1] == '?' && sql[2] == '\'';
    }
    return marks;
}

// One mark: its column, and the field of the row or the constant bound to it. As the
// statement sends them, integers are decimal text.
template <typename Row>
struct Mark {
    const char *column;
    std::string Row::*text = nullptr;
    int32_t Row::*number = nullptr;
    int32_t constant = 0;

    constexpr Mark(const char *c, std::string Row::*field) : column(c), text(field) {}
    constexpr Mark(const char *c, int32_t Row::*field) : column(c), number(field) {}
    constexpr Mark(const char *c, int32_t value) : column(c), constant(value) {}

    std::string value(const Row &row) const {
        return text ? row.*text : std::to_string(number ? row.*number : constant);
    }
};

template <typename Row, std::size_t N>
struct Statement {
    const char *text;
    std::array<Mark<Row>, N> marks; // in the order of the text's marks

    Values<N> bind(const Row &row) const {
        Values<N> values;
        for (std::size_t i = 0; i < N; ++i) {
            values[i] = marks[i].value(row);
        }
        return values;
    }
};

constexpr bool isMark(const char *at) { return at[0] == '\'' && at[1] == '?' && at[2] == '\''; }

// Whether [begin, end) spells `column`.
constexpr bool spells(const char *begin, const char *end, const char *column) {
    for (; begin != end; ++begin, ++column) {
        if (*column != *begin) {
            return false;
        }
    }
    return *column == '\0';
}

// Whether the text names `column` at its mark `index`: the index-th name of an INSERT's
// column list, else the name left of the mark's '='.
constexpr bool namesAt(const char *sql, std::size_t index, const char *column) {
    if (sql[0] == 'I') {
        const char *name = sql;
        while (*name != '(') {
            ++name;
        }
        for (std::size_t i = 0; i <= index; ++i) {
            ++name;
            while (*name == ' ') {
                ++name;
            }
            const char *end = name;
            while (*end != ',' && *end != ')' && *end != ' ') {
                ++end;
            }
            if (i == index) {
                return spells(name, end, column);
            }
            name = end;
            while (*name == ' ') {
                ++name;
            }
            if (*name != ',') {
                return false;
            }
        }
    }
    const char *mark = sql;
    for (std::size_t seen = 0;; ++mark) {
        if (!*mark) {
            return false;
        }
        if (isMark(mark) && seen++ == index) {
            break;
        }
    }
    const char *end = mark;
    while (end != sql && (end[-1] == ' ' || end[-1] == '=')) {
        --end;
    }
    const char *begin = end;
    while (begin != sql && begin[-1] != ' ' && begin[-1] != ',') {
        --begin;
    }
    return spells(begin, end, column);
}

// The text has one mark per line of `marks`, each at the column its line names.
template <typename Row, std::size_t N>
constexpr bool marksFit(const Statement<Row, N> &statement) {
    if (markCount(statement.text) != N) {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!namesAt(statement.text, i, statement.marks[i].column)) {
            return false;
        }
    }
    return true;
}

// Binds `row` to the marks of `statement` and runs it; throws toolkit::SqlException.
void send(const char *text, const std::string *values, std::size_t count, Rows &sqlRet);
void run(const std::string &sql, Rows &sqlRet);

template <typename Row, std::size_t N>
void run(const Statement<Row, N> &statement, const Row &row, Rows &sqlRet) {
    const Values<N> bound = statement.bind(row);
    send(statement.text, bound.data(), N, sqlRet);
}

// Statements sent ahead: inside a transaction scope of a SQL layer that can, statements
// travel without waiting for each other's answers, and found() waits for one lookup's. Where
// it cannot (no scope, or an external layer), aheadOpen() is false and nothing here is used.
using Ticket = uint64_t;
bool aheadOpen();
Ticket sendAhead(const char *text, const std::string *values, std::size_t count);
Ticket sendAhead(const std::string &sql);
// Whether the lookup of `ticket` yielded a row; reads the answers up to its own.
bool found(Ticket ticket);
// Reads every answer still due: each failure surfaces here at the latest.
void finishAhead();

template <typename Row, std::size_t N>
Ticket sendAhead(const Statement<Row, N> &statement, const Row &row) {
    const Values<N> bound = statement.bind(row);
    return sendAhead(statement.text, bound.data(), N);
}

// Sends the one statement an entry is stored by.
template <typename Row, std::size_t N>
bool store(const Statement<Row, N> &statement, const Row &row) {
    Rows sqlRet;
    run(statement, row, sqlRet);
    return true;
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
    {"SELECT * FROM ORLO_DB.TrainInfo WHERE carId='?'", {{{"carId", &TrainRow::carId}}}},
    {"UPDATE ORLO_DB.TrainInfo SET carCode='?',carName='?',enableFlag='?' WHERE carId='?'",
     {{
         {"carCode", &TrainRow::carCode},
         {"carName", &TrainRow::carName},
         {"enableFlag", &TrainRow::enableFlag},
         {"carId", &TrainRow::carId},
     }}},
    {"INSERT INTO ORLO_DB.TrainInfo(carId,carCode, carName, enableFlag) VALUES('?', '?', '?', '?')",
     {{
         {"carId", &TrainRow::carId},
         {"carCode", &TrainRow::carCode},
         {"carName", &TrainRow::carName},
         {"enableFlag", &TrainRow::enableFlag},
     }}}};
static_assert(marksFit(kTrainRule));

inline constexpr UpsertRule<CarRow, 7, 11> kCarRule{
    "ORLO_DB.CarData",
    "CarId",
    &CarRow::carId,
    {"SELECT * FROM ORLO_DB.CarData WHERE CarId='?'", {{{"CarId", &CarRow::carId}}}},
    {"UPDATE ORLO_DB.CarData SET label='?',PId='?',enableFlag='?',addTime='?',updateTime='?',"
     "carriageCode='?' WHERE CarId='?'",
     {{
         {"label", &CarRow::label},
         {"PId", &CarRow::pid},
         {"enableFlag", &CarRow::enableFlag},
         {"addTime", &CarRow::addTime},
         {"updateTime", &CarRow::updateTime},
         {"carriageCode", &CarRow::carriageCode},
         {"CarId", &CarRow::carId},
     }}},
    {"INSERT INTO ORLO_DB.CarData(NoLoad,DynamicLoad,Grade,Num,label,PId,CarId,enableFlag,addTime,"
     "carriageCode,updateTime)                VALUES('?','?','?','?','?','?','?','?','?','?','?')",
     {{
         {"NoLoad", 0},
         {"DynamicLoad", 0},
         {"Grade", 0},
         {"Num", 0},
         {"label", &CarRow::label},
         {"PId", &CarRow::pid},
         {"CarId", &CarRow::carId},
         {"enableFlag", &CarRow::enableFlag},
         {"addTime", &CarRow::addTime},
         {"carriageCode", &CarRow::carriageCode},
         {"updateTime", &CarRow::updateTime},
     }}}};
static_assert(marksFit(kCarRule));

inline constexpr UpsertRule<DeviceRow, 9, 11> kDeviceRule{
    "ORLO_DB.DataSources",
    "dv_Id",
    &DeviceRow::dvId,
    {"SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='?'", {{{"dv_Id", &DeviceRow::dvId}}}},
    {"UPDATE ORLO_DB.DataSources SET CarId='?',Uri='?',PId='?',label='?',Del='?',addTime='?',"
     "updateTime='?',IP='?' WHERE dv_Id='?'",
     {{
         {"CarId", &DeviceRow::carId},
         {"Uri", &DeviceRow::uri},
         {"PId", &DeviceRow::pid},
         {"label", &DeviceRow::label},
         {"Del", 0},
         {"addTime", &DeviceRow::addTime},
         {"updateTime", &DeviceRow::updateTime},
         {"IP", &DeviceRow::ip},
         {"dv_Id", &DeviceRow::dvId},
     }}},
    {"INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,updateTime,IP,dv_Id)"
     "                    VALUES('?','?','?','?','?','?','?','?','?','?','?')",
     {{
         {"CarId", &DeviceRow::carId},
         {"Uri", &DeviceRow::uri},
         {"Play", 0},
         {"PId", &DeviceRow::pid},
         {"label", &DeviceRow::label},
         {"Num", 0},
         {"Del", 0},
         {"addTime", &DeviceRow::addTime},
         {"updateTime", &DeviceRow::updateTime},
         {"IP", &DeviceRow::ip},
         {"dv_Id", &DeviceRow::dvId},
     }}}};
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
     {{
         {"addTime", &CrowdingDegreeRow::addTime},
         {"updateTime", &CrowdingDegreeRow::updateTime},
         {"createBy", &CrowdingDegreeRow::createBy},
         {"updateBy", &CrowdingDegreeRow::updateBy},
         {"attr1", &CrowdingDegreeRow::attr1},
         {"attr2", &CrowdingDegreeRow::attr2},
         {"attr3", &CrowdingDegreeRow::attr3},
         {"appId", &CrowdingDegreeRow::appId},
         {"configId", &CrowdingDegreeRow::configId},
         {"conKey", &CrowdingDegreeRow::conKey},
         {"conValue", &CrowdingDegreeRow::conValue},
         {"active", &CrowdingDegreeRow::active},
         {"remark", &CrowdingDegreeRow::remark},
     }}}};
static_assert(marksFit(kCrowdingDegreeRule.insert));

inline constexpr AppendRule<PeakValleyRow, 13> kPeakValleyRule{
    "ORLO_DB.PeakValleyConfig",
    "pvcId",
    &PeakValleyRow::pvcId,
    {"INSERT INTO ORLO_DB.PeakValleyConfig(addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, "
     "appId, pvcId, startTime, endTime, timeType, remark) "
     "VALUES(            '?','?','?','?','?','?','?','?','?','?','?','?','?' )",
     {{
         {"addTime", &PeakValleyRow::addTime},
         {"updateTime", &PeakValleyRow::updateTime},
         {"createBy", &PeakValleyRow::createBy},
         {"updateBy", &PeakValleyRow::updateBy},
         {"attr1", &PeakValleyRow::attr1},
         {"attr2", &PeakValleyRow::attr2},
         {"attr3", &PeakValleyRow::attr3},
         {"appId", &PeakValleyRow::appId},
         {"pvcId", &PeakValleyRow::pvcId},
         {"startTime", &PeakValleyRow::startTime},
         {"endTime", &PeakValleyRow::endTime},
         {"timeType", &PeakValleyRow::timeType},
         {"remark", &PeakValleyRow::remark},
     }}}};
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
     {{
         {"RecognitionRange", &DeviceConfigRow::range},
         {"Play", &DeviceConfigRow::play},
         {"dv_Id", &DeviceConfigRow::dvId},
     }}}};
static_assert(marksFit(kDeviceConfigRule.update));

bool sameColumn(const char *a, const char *b);

} // namespace orlo::detail
