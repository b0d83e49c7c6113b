#include "SyncRules.h"

#include <stdexcept>

#include "NettyHttpCarDevData.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "Util/SqlPool.h"

namespace orlo::detail {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// The word that follows `keyword` and a blank, up to a blank or '('.
std::string wordAfter(std::string_view sql, std::string_view keyword) {
    const auto at = sql.find(keyword);
    if (at == std::string_view::npos) {
        return {};
    }
    const auto begin = at + keyword.size();
    return std::string(sql.substr(begin, sql.find_first_of(" (", begin) - begin));
}

} // namespace

Statement::Statement(const char *sqlText) : text(sqlText) {
    const std::string_view sql = text;
    if (sql.rfind("INSERT", 0) == 0) {
        table = wordAfter(sql, "INTO ");
        const auto open = sql.find('(');
        std::string_view list = sql.substr(open + 1, sql.find(')', open) - open - 1);
        while (!list.empty()) {
            const auto comma = list.find(',');
            columns.emplace_back(trimmed(list.substr(0, comma)));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        return;
    }
    table = wordAfter(sql, sql.rfind("UPDATE", 0) == 0 ? "UPDATE " : "FROM ");
    for (auto mark = sql.find("'?'"); mark != std::string_view::npos; mark = sql.find("'?'", mark + 3)) {
        const auto end = sql.find_last_not_of(' ', sql.rfind('=', mark) - 1) + 1;
        const auto begin = sql.find_last_of(" ,", end - 1) + 1;
        columns.emplace_back(sql.substr(begin, end - begin));
    }
}

bool sameColumn(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

Values &Values::set(const char *column, std::string value) {
    _cells.emplace_back(column, std::move(value));
    return *this;
}

const std::string &Values::operator[](std::string_view column) const {
    for (const auto &cell : _cells) {
        if (sameColumn(cell.first, column)) {
            return cell.second;
        }
    }
    throw std::logic_error("no value for the column " + std::string(column));
}

void run(const Statement &statement, const Values &values, Rows &sqlRet) {
    toolkit::SqlWriter writer(statement.text, true);
    for (const std::string &column : statement.columns) {
        writer << values[column];
    }
    writer << sqlRet;
}

void run(const std::string &sql, Rows &sqlRet) {
    toolkit::SqlWriter statement(sql.c_str(), true);
    statement << sqlRet;
}

// Runs of blanks and trailing blanks in the texts below are the system's own: sent as they stand, pinned by tests.
const UpsertRule &trainRule() {
    static const UpsertRule rule{
        "carId", Statement("SELECT * FROM ORLO_DB.TrainInfo WHERE carId='?'"),
        Statement("UPDATE ORLO_DB.TrainInfo SET carCode='?',carName='?',enableFlag='?' WHERE carId='?'"),
        Statement("INSERT INTO ORLO_DB.TrainInfo(carId,carCode, carName, enableFlag) VALUES('?', '?', '?', '?')")};
    return rule;
}

const UpsertRule &carRule() {
    static const UpsertRule rule{
        "CarId", Statement("SELECT * FROM ORLO_DB.CarData WHERE CarId='?'"),
        Statement("UPDATE ORLO_DB.CarData SET label='?',PId='?',enableFlag='?',addTime='?',updateTime='?',"
                  "carriageCode='?' WHERE CarId='?'"),
        Statement("INSERT INTO ORLO_DB.CarData(NoLoad,DynamicLoad,Grade,Num,label,PId,CarId,enableFlag,addTime,"
                  "carriageCode,updateTime)                VALUES('?','?','?','?','?','?','?','?','?','?','?')")};
    return rule;
}

const UpsertRule &deviceRule() {
    static const UpsertRule rule{
        "dv_Id", Statement("SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='?'"),
        Statement("UPDATE ORLO_DB.DataSources SET CarId='?',Uri='?',PId='?',label='?',Del='?',addTime='?',"
                  "updateTime='?',IP='?' WHERE dv_Id='?'"),
        Statement("INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,updateTime,IP,dv_Id)"
                  "                    VALUES('?','?','?','?','?','?','?','?','?','?','?')")};
    return rule;
}

std::string RemovalRule::condition(const std::vector<int32_t> &ids) const {
    if (ids.empty()) {
        return {};
    }
    std::string sql = std::string(" WHERE ") + idColumn + " NOT IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) {
            sql += ',';
        }
        sql += std::to_string(ids[i]);
    }
    return sql + ')';
}

std::string RemovalRule::text(const std::vector<int32_t> &ids) const {
    std::string head = markColumn ? std::string("UPDATE ") + table + " SET " + markColumn + '=' + markValue
                                  : std::string("DELETE FROM ") + table;
    return head + condition(ids);
}

// The removal spells the car-id column carId, the car statements CarId: one column.
const RemovalRule &carRemoval() {
    static const RemovalRule rule{"ORLO_DB.CarData", "carId"};
    return rule;
}

const RemovalRule &deviceMarking() {
    static const RemovalRule rule{"ORLO_DB.DataSources", "dv_Id", "Del", "1"};
    return rule;
}

const Statement &crowdingDegreeInsert() {
    static const Statement statement(
        "INSERT INTO ORLO_DB.SystemConfig(addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, "
        "appId, configId, conKey, conValue, active, remark) "
        "VALUES(            '?','?','?','?','?','?','?','?','?','?','?','?','?' )");
    return statement;
}

const Statement &peakValleyInsert() {
    static const Statement statement(
        "INSERT INTO ORLO_DB.PeakValleyConfig(addTime, updateTime, createBy, updateBy, attr1, attr2, attr3, "
        "appId, pvcId, startTime, endTime, timeType, remark) "
        "VALUES(            '?','?','?','?','?','?','?','?','?','?','?','?','?' )");
    return statement;
}

const Statement &deviceConfigUpdate() {
    static const Statement statement(
        "UPDATE ORLO_DB.DataSources SET RecognitionRange = '?', Play='?' WHERE dv_Id='?' ");
    return statement;
}

Values crowdingDegreeValues(const NettyHttpCrowdingDegreeConfig &e) {
    Values v;
    v.set("addTime", e.addTime).set("updateTime", e.updateTime).set("createBy", e.createBy);
    v.set("updateBy", e.updateBy).set("attr1", e.attr1).set("attr2", e.attr2).set("attr3", e.attr3);
    v.set("appId", e.appId).set("configId", e.configId).set("conKey", e.conKey).set("conValue", e.conValue);
    v.set("active", e.active).set("remark", e.remark);
    return v;
}

Values peakValleyValues(const NettyHttpPeakValleyConfig &p) {
    Values v;
    v.set("addTime", p.addTime).set("updateTime", p.updateTime).set("createBy", p.createBy);
    v.set("updateBy", p.updateBy).set("attr1", p.attr1).set("attr2", p.attr2).set("attr3", p.attr3);
    v.set("appId", p.appId).set("pvcId", p.pvcId).set("startTime", p.startTime).set("endTime", p.endTime);
    v.set("timeType", p.timeType).set("remark", p.remark);
    return v;
}

// Only the range and the flag: the rest of the row is the topology's.
Values deviceConfigValues(const NettyHttpDeviceConfig &c) {
    Values v;
    v.set("RecognitionRange", c.attr1).set("Play", c.enableFlag).set("dv_Id", c.dvId);
    return v;
}

Values trainValues(const NettyHttpTrainInfo &train) {
    Values v;
    v.set("carId", train.carId).set("carCode", train.carCode).set("carName", train.carName);
    v.set("enableFlag", train.enableFlag);
    return v;
}

// A new car row starts with nothing loaded and no grade; updates leave those columns.
Values carValues(const NettyHttpCarDevData &car) {
    const NettyHttpTrainInfo &record = car.attr;
    Values v;
    v.set("NoLoad", 0).set("DynamicLoad", 0).set("Grade", 0).set("Num", 0);
    v.set("CarId", record.carId).set("label", car.label).set("PId", car.pid).set("carriageCode", car.id);
    v.set("enableFlag", record.enableFlag).set("addTime", record.addTime).set("updateTime", record.updateTime);
    return v;
}

// A device written again is no longer removed; Play and Num are the device
// configuration's and the pipeline's once the row exists.
Values deviceValues(int32_t carId, const CarBasicData &device) {
    const CarDevData &record = device.attr;
    Values v;
    v.set("dv_Id", record.dvId).set("CarId", carId).set("Uri", record.stream).set("IP", record.localIp);
    v.set("PId", device.pid).set("label", device.label).set("addTime", record.addTime);
    v.set("updateTime", record.updateTime).set("Del", 0).set("Play", 0).set("Num", 0);
    return v;
}

} // namespace orlo::detail
