// What storing a payload would change in ORLO_DB, worked out with SELECT statements only,
// so a read-only account suffices and nothing is written. The plan follows the very rules
// the payload's NettyClientDataSync stores by. Planning throws toolkit::SqlException on a
// database failure, like storing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "OrloCoreExport.h"

namespace orlo {

struct ColumnValue {
    std::string column;
    std::string value;
};

struct ColumnChange {
    std::string column;
    std::string before;
    std::string after;
};

// One row's net change over the whole store: a key written twice is one row.
struct ORLO_CORE_API PlannedRow {
    enum class Action {
        Insert,    // `values`: the columns the insert gives (the others take their defaults)
        Update,    // `changes`: each column whose value changes
        Unchanged, // written again with the values it holds
        Delete,    // `values`: what names the row
        Mark,      // `changes`: the marking column; `values`: what names the row
    };
    Action action = Action::Unchanged;
    int32_t key = 0;
    std::vector<ColumnValue> values;
    std::vector<ColumnChange> changes;

    // The change of `column` (matched without regard to case), or null.
    const ColumnChange *change(const std::string &column) const;
};

struct TablePlan {
    std::string table;     // as the statements name it, e.g. ORLO_DB.CarData
    std::string keyColumn; // what `key` is: the row's key, or for appended rows the entry's id
    std::vector<PlannedRow> rows;
};

struct SyncPlan {
    std::vector<TablePlan> tables;
    // Device configurations whose dvId has no row: storing them changes nothing.
    std::vector<int32_t> withoutRow;
    // The statements that storing sends.
    std::size_t statements = 0;
};

// A value that an earlier write of a key written more than once sends: a later write of the
// key replaces it, yet the server must take it as it comes.
struct OverwrittenValue {
    std::string table; // as TablePlan names it
    int32_t key = 0;
    ColumnValue value;
};

ORLO_CORE_API SyncPlan planSync(const NettyHttpCarInfo &root);
// The same plan, and the values of the earlier writes of its repeated keys, in their order.
ORLO_CORE_API SyncPlan planSync(const NettyHttpCarInfo &root, std::vector<OverwrittenValue> &overwritten);
ORLO_CORE_API SyncPlan planSync(const std::vector<NettyHttpCrowdingDegreeConfig> &entries);
ORLO_CORE_API SyncPlan planSync(const std::vector<NettyHttpPeakValleyConfig> &periods);
ORLO_CORE_API SyncPlan planSync(const std::vector<NettyHttpDeviceConfig> &configs);
ORLO_CORE_API SyncPlan planSync(const std::vector<NettyHttpDeviceConfig> &configs,
                                std::vector<OverwrittenValue> &overwritten);

// What the device configurations' update sets (RecognitionRange, Play), as ORLO_DB holds it
// now, by dvId, for those of `configs` that have a row: compared before and after a store,
// it tells which rows the store changed.
ORLO_CORE_API std::map<int32_t, std::vector<std::string>>
deviceConfigValues(const std::vector<NettyHttpDeviceConfig> &configs);

// The number of statements NettyClientDataSync sends for the payload.
ORLO_CORE_API std::size_t syncStatements(const NettyHttpCarInfo &root);
ORLO_CORE_API std::size_t syncStatements(const NettyHttpCrowdingDegreeConfig &entry);
ORLO_CORE_API std::size_t syncStatements(const NettyHttpPeakValleyConfig &period);
ORLO_CORE_API std::size_t syncStatements(const NettyHttpDeviceConfig &config);

} // namespace orlo
