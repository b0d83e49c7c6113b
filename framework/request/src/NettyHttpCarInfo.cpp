#include "NettyHttpCarInfo.h"

#include <cstdint>
#include <string>
#include <vector>

#include "PayloadReader.h"
#include "Util/SqlPool.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// `head` followed by the ids as decimal integers, "," between them, and ")". Only
// integers ever reach this text, so it needs no escaping.
std::string notInList(const char *head, const std::vector<int32_t> &ids) {
    std::string sql = head;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) {
            sql += ',';
        }
        sql += std::to_string(ids[i]);
    }
    sql += ')';
    return sql;
}

bool found(const char *lookup, int32_t key, Rows &sqlRet) {
    toolkit::SqlWriter select(lookup, true);
    select << key;
    select << sqlRet;
    return !sqlRet.empty();
}

void syncTrain(const NettyHttpTrainInfo &train, Rows &sqlRet) {
    if (found("SELECT * FROM ORLO_DB.TrainInfo WHERE carId='?'", train.carId, sqlRet)) {
        toolkit::SqlWriter update(
            "UPDATE ORLO_DB.TrainInfo SET carCode='?',carName='?',enableFlag='?' WHERE carId='?'", true);
        update << train.carCode << train.carName << train.enableFlag << train.carId;
        update << sqlRet;
    } else {
        toolkit::SqlWriter insert(
            "INSERT INTO ORLO_DB.TrainInfo(carId,carCode, carName, enableFlag) VALUES('?', '?', '?', '?')", true);
        insert << train.carId << train.carCode << train.carName << train.enableFlag;
        insert << sqlRet;
    }
}

void syncCar(const NettyHttpCarDevData &car, Rows &sqlRet) {
    const NettyHttpTrainInfo &record = car.attr;
    if (found("SELECT * FROM ORLO_DB.CarData WHERE CarId='?'", record.carId, sqlRet)) {
        toolkit::SqlWriter update("UPDATE ORLO_DB.CarData SET label='?',PId='?',enableFlag='?',addTime='?',"
                                  "updateTime='?',carriageCode='?' WHERE CarId='?'",
                                  true);
        update << car.label << car.pid << record.enableFlag << record.addTime << record.updateTime << car.id
               << record.carId;
        update << sqlRet;
    } else {
        toolkit::SqlWriter insert("INSERT INTO ORLO_DB.CarData(NoLoad,DynamicLoad,Grade,Num,label,PId,CarId,"
                                  "enableFlag,addTime,carriageCode,updateTime)                "
                                  "VALUES('?','?','?','?','?','?','?','?','?','?','?')",
                                  true);
        insert << 0 << 0 << 0 << 0 << car.label << car.pid << record.carId << record.enableFlag << record.addTime
               << car.id << record.updateTime;
        insert << sqlRet;
    }
}

// Filed under `carId`, the car that holds the device; the record's own carId is the
// server's and may disagree.
void syncDevice(int32_t carId, const CarBasicData &device, Rows &sqlRet) {
    const CarDevData &record = device.attr;
    if (found("SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='?'", record.dvId, sqlRet)) {
        toolkit::SqlWriter update("UPDATE ORLO_DB.DataSources SET CarId='?',Uri='?',PId='?',label='?',Del='?',"
                                  "addTime='?',updateTime='?',IP='?' WHERE dv_Id='?'",
                                  true);
        update << carId << record.stream << device.pid << device.label << 0 << record.addTime << record.updateTime
               << record.localIp << record.dvId;
        update << sqlRet;
    } else {
        toolkit::SqlWriter insert("INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,"
                                  "updateTime,IP,dv_Id)                    "
                                  "VALUES('?','?','?','?','?','?','?','?','?','?','?')",
                                  true);
        insert << carId << record.stream << 0 << device.pid << device.label << 0 << 0 << record.addTime
               << record.updateTime << record.localIp << record.dvId;
        insert << sqlRet;
    }
}

void run(const std::string &sql, Rows &sqlRet) {
    toolkit::SqlWriter statement(sql.c_str(), true);
    statement << sqlRet;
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

    syncTrain(attr, sqlRet);

    for (const NettyHttpCarDevData &car : children) {
        syncCar(car, sqlRet);
        ids.push_back(car.attr.carId);
    }
    run(ids.empty() ? std::string("DELETE FROM ORLO_DB.CarData")
                    : notInList("DELETE FROM ORLO_DB.CarData WHERE carId NOT IN (", ids),
        sqlRet);

    ids.clear();
    for (const NettyHttpCarDevData &car : children) {
        for (const CarBasicData &device : car.children) {
            syncDevice(car.attr.carId, device, sqlRet);
            ids.push_back(device.attr.dvId);
        }
    }
    run(ids.empty() ? std::string("UPDATE ORLO_DB.DataSources SET Del=1")
                    : notInList("UPDATE ORLO_DB.DataSources SET Del=1 WHERE dv_Id NOT IN (", ids),
        sqlRet);
    return true;
}
