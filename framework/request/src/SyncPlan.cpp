#include "SyncPlan.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "SyncRules.h"
#include "Util/SqlPool.h"

namespace orlo {

namespace {

using detail::Rows;
using detail::sameColumn;
using detail::Statement;
using detail::Values;

int32_t keyOf(const std::string &text) { return static_cast<int32_t>(std::stol(text)); }

std::string joined(const std::vector<std::string> &columns) {
    std::string text;
    for (const std::string &column : columns) {
        text += (text.empty() ? "" : ",") + column;
    }
    return text;
}

// The rows a key would reach, and the columns that `update` sets: the update turned
// into a SELECT with the update's own condition.
class RowPlanner {
public:
    RowPlanner(const Statement &update, const Statement *insert, const char *keyColumn, TablePlan &out)
        : _update(update), _insert(insert), _keyColumn(keyColumn), _out(out) {
        _out.table = update.table;
        _out.keyColumn = keyColumn;
        for (const std::string &column : update.columns) {
            if (!sameColumn(column, keyColumn)) {
                _columns.push_back(column);
            }
        }
        const std::string text = update.text;
        std::string condition = text.substr(text.find(" WHERE "));
        condition.erase(condition.find_last_not_of(' ') + 1);
        _select = "SELECT " + joined(_columns) + " FROM " + update.table + condition;
    }

    // Plans one write of `values`; returns false when the key has no row and nothing
    // would insert one.
    bool write(const Values &values) {
        const int32_t key = keyOf(values[_keyColumn]);
        auto found = _entries.find(key);
        if (found == _entries.end()) {
            Entry entry;
            if (!lookup(values, entry.before)) {
                if (!_insert) {
                    return false;
                }
                entry.inserted = true;
                for (const std::string &column : _insert->columns) {
                    entry.insertValues.push_back({column, values[column]});
                }
            }
            entry.row = _out.rows.size();
            _out.rows.push_back({});
            _out.rows.back().key = key;
            found = _entries.emplace(key, std::move(entry)).first;
        }
        // An insert gives every column the update sets, so a later node of the same key
        // updates the row the earlier one wrote: the last values stand.
        Entry &entry = found->second;
        entry.now.clear();
        for (const std::string &column : _columns) {
            entry.now.push_back(values[column]);
        }
        return true;
    }

    void finish() {
        for (auto &[key, entry] : _entries) {
            PlannedRow &row = _out.rows[entry.row];
            if (entry.inserted) {
                row.action = PlannedRow::Action::Insert;
                for (const ColumnValue &given : entry.insertValues) {
                    row.values.push_back({given.column, current(entry, given.column, given.value)});
                }
                continue;
            }
            for (std::size_t i = 0; i < _columns.size(); ++i) {
                if (entry.before[i] != entry.now[i]) {
                    row.changes.push_back({_columns[i], entry.before[i], entry.now[i]});
                }
            }
            row.action = row.changes.empty() ? PlannedRow::Action::Unchanged : PlannedRow::Action::Update;
        }
    }

private:
    struct Entry {
        std::size_t row = 0;
        bool inserted = false;
        std::vector<std::string> before, now; // the update's columns
        std::vector<ColumnValue> insertValues;
    };

    bool lookup(const Values &values, std::vector<std::string> &row) {
        toolkit::SqlWriter select(_select.c_str(), true);
        for (const std::string &column : _update.columns) {
            if (sameColumn(column, _keyColumn)) {
                select << values[column];
            }
        }
        Rows rows;
        select << rows;
        if (rows.empty()) {
            return false;
        }
        row = rows.front();
        return true;
    }

    // What an inserted row holds in `column` after the later writes of its key.
    const std::string &current(const Entry &entry, const std::string &column, const std::string &inserted) const {
        for (std::size_t i = 0; i < _columns.size(); ++i) {
            if (sameColumn(_columns[i], column)) {
                return entry.now[i];
            }
        }
        return inserted;
    }

    const Statement &_update;
    const Statement *_insert;
    const char *_keyColumn;
    TablePlan &_out;
    std::vector<std::string> _columns;
    std::string _select;
    std::map<int32_t, Entry> _entries;
};

// The rows a removal reaches: the removal's condition on a SELECT of `columns`, the id first.
Rows removed(const detail::RemovalRule &rule, const std::vector<int32_t> &ids, const std::string &columns) {
    Rows rows;
    detail::run("SELECT " + std::string(rule.idColumn) + "," + columns + " FROM " + rule.table + rule.condition(ids),
                rows);
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return keyOf(a.front()) < keyOf(b.front()); });
    return rows;
}

template <typename Entry, typename ValuesOf>
SyncPlan appended(const std::vector<Entry> &entries, const Statement &insert, const char *idColumn, ValuesOf valuesOf) {
    SyncPlan plan;
    plan.tables.push_back({insert.table, idColumn, {}});
    for (const Entry &entry : entries) {
        const Values values = valuesOf(entry);
        PlannedRow row;
        row.action = PlannedRow::Action::Insert;
        row.key = keyOf(values[idColumn]);
        for (const std::string &column : insert.columns) {
            row.values.push_back({column, values[column]});
        }
        plan.tables.back().rows.push_back(std::move(row));
        plan.statements += syncStatements(entry);
    }
    return plan;
}

} // namespace

const ColumnChange *PlannedRow::change(const std::string &column) const {
    for (const ColumnChange &c : changes) {
        if (sameColumn(c.column, column)) {
            return &c;
        }
    }
    return nullptr;
}

// One lookup and one write per node, then the removal of cars and the marking of devices.
std::size_t syncStatements(const NettyHttpCarInfo &root) {
    std::size_t nodes = 1 + root.children.size();
    for (const NettyHttpCarDevData &car : root.children) {
        nodes += car.children.size();
    }
    return 2 * nodes + 2;
}

std::size_t syncStatements(const NettyHttpCrowdingDegreeConfig &) { return 1; }
std::size_t syncStatements(const NettyHttpPeakValleyConfig &) { return 1; }
std::size_t syncStatements(const NettyHttpDeviceConfig &) { return 1; }

SyncPlan planSync(const NettyHttpCarInfo &root) {
    SyncPlan plan;
    plan.statements = syncStatements(root);
    plan.tables.resize(3);
    TablePlan &trains = plan.tables[0], &cars = plan.tables[1], &devices = plan.tables[2];

    const detail::UpsertRule &train = detail::trainRule();
    RowPlanner trainPlan(train.update, &train.insert, train.keyColumn, trains);
    trainPlan.write(detail::trainValues(root.attr));
    trainPlan.finish();

    const detail::UpsertRule &car = detail::carRule();
    RowPlanner carPlan(car.update, &car.insert, car.keyColumn, cars);
    std::vector<int32_t> ids;
    for (const NettyHttpCarDevData &node : root.children) {
        carPlan.write(detail::carValues(node));
        ids.push_back(node.attr.carId);
    }
    carPlan.finish();
    for (const auto &row : removed(detail::carRemoval(), ids, "label")) {
        cars.rows.push_back({PlannedRow::Action::Delete, keyOf(row[0]), {{"label", row[1]}}, {}});
    }

    const detail::UpsertRule &device = detail::deviceRule();
    RowPlanner devicePlan(device.update, &device.insert, device.keyColumn, devices);
    ids.clear();
    for (const NettyHttpCarDevData &node : root.children) {
        for (const CarBasicData &leaf : node.children) {
            devicePlan.write(detail::deviceValues(node.attr.carId, leaf));
            ids.push_back(leaf.attr.dvId);
        }
    }
    devicePlan.finish();
    const detail::RemovalRule &marking = detail::deviceMarking();
    for (const auto &row : removed(marking, ids, std::string(marking.markColumn) + ",CarId,label")) {
        if (row[1] != marking.markValue) {
            devices.rows.push_back({PlannedRow::Action::Mark,
                                    keyOf(row[0]),
                                    {{"CarId", row[2]}, {"label", row[3]}},
                                    {{marking.markColumn, row[1], marking.markValue}}});
        }
    }
    return plan;
}

SyncPlan planSync(const std::vector<NettyHttpCrowdingDegreeConfig> &entries) {
    return appended(entries, detail::crowdingDegreeInsert(), "configId", detail::crowdingDegreeValues);
}

SyncPlan planSync(const std::vector<NettyHttpPeakValleyConfig> &periods) {
    return appended(periods, detail::peakValleyInsert(), "pvcId", detail::peakValleyValues);
}

SyncPlan planSync(const std::vector<NettyHttpDeviceConfig> &configs) {
    SyncPlan plan;
    plan.tables.resize(1);
    RowPlanner planner(detail::deviceConfigUpdate(), nullptr, "dv_Id", plan.tables[0]);
    for (const NettyHttpDeviceConfig &config : configs) {
        plan.statements += syncStatements(config);
        if (!planner.write(detail::deviceConfigValues(config)) &&
            std::find(plan.withoutRow.begin(), plan.withoutRow.end(), config.dvId) == plan.withoutRow.end()) {
            plan.withoutRow.push_back(config.dvId);
        }
    }
    planner.finish();
    return plan;
}

} // namespace orlo
