/*
 * Works out what a sync of each payload would do to the tables, by sending SELECTs only. For rows
 * written by key, a RowPlanner turns the rule's update into a SELECT, remembers the row found and
 * the latest values per key, and in finish() settles whether each row is inserted, updated or
 * unchanged. Payloads that are only appended need no query: their planned rows come straight from
 * the bound insert values. The car tree goes through trains, cars and devices in the order the
 * sync writes them, and adds the rows its removal and its marking would reach. The statement count
 * is that of the sync, not of the planning queries.
 */
#include "SyncPlan.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PayloadRows.h"
#include "Util/SqlPool.h"

namespace orlo {

namespace {

using detail::Rows;
using detail::sameColumn;
using detail::Statement;
using detail::Values;

// The server's own integer columns: text that is no integer reads as 0.
int32_t keyOf(const std::string &text) {
    int32_t key = 0;
    // On failure, overflow included, from_chars leaves key alone, so the 0 set above is what comes
    // back. It stops at the first character that is no digit: "12a" gives 12.
    std::from_chars(text.data(), text.data() + text.size(), key);
    return key;
}

// The marks of an update before its condition: the columns it sets.
template <typename Row, std::size_t N>
std::size_t setMarks(const Statement<Row, N> &update) {
    const char *where = std::strstr(update.text, " WHERE ");
    // Marks are counted by position: with three marks and one of them after WHERE, the first two
    // are columns being set. Without a WHERE all N are.
    return N - (where ? detail::markCount(where) : 0);
}

// The rows a key would reach, and the columns that `update` sets: the update turned into a
// SELECT with the update's own condition, whose marks are the update's last.
template <typename Row, std::size_t U, std::size_t I>
class RowPlanner {
public:
    // Keeps references to the update, the table plan and the overwritten list, so all three must
    // outlive the planner and stay where they are. A null insert means that a key without a row is
    // reported, not created.
    RowPlanner(const char *table, const char *keyColumn, int32_t Row::*key, const Statement<Row, U> &update,
               const Statement<Row, I> *insert, TablePlan &out, std::vector<OverwrittenValue> &overwritten)
        : _key(key), _update(update), _insert(insert), _out(out), _overwritten(overwritten) {
        _out.table = table;
        _out.keyColumn = keyColumn;
        std::string condition;
        if (const char *where = std::strstr(update.text, " WHERE ")) {
            // The condition keeps its leading space, which separates it from the table name when
            // the SELECT is put together.
            condition = where;
            condition.erase(condition.find_last_not_of(' ') + 1);
        }
        _set = setMarks(update);
        std::string columns;
        for (std::size_t i = 0; i < _set; ++i) {
            columns += (i ? "," : "") + std::string(update.marks[i].column);
        }
        _select = "SELECT " + columns + " FROM " + table + condition;
    }

    // Plans one write of `row`; returns false when the key has no row and nothing would
    // insert one.
    bool write(const Row &row) {
        const Values<U> now = _update.bind(row);
        const int32_t key = row.*_key;
        // Only the first write of a key queries the table. Later ones must build on the values
        // planned so far, which the table does not hold yet.
        auto found = _entries.find(key);
        if (found == _entries.end()) {
            Entry entry;
            if (!lookup(now, entry.before)) {
                if (!_insert) {
                    // Nothing is recorded for such a key, so it gets no planned row, and a repeat
                    // of it is looked up again.
                    return false;
                }
                entry.inserted = true;
                const auto values = _insert->bind(row);
                for (std::size_t i = 0; i < I; ++i) {
                    entry.insertValues.push_back({_insert->marks[i].column, values[i]});
                }
            }
            // An index rather than a pointer, since later push_backs may move the rows. Rows
            // therefore stand in the order their keys first appeared.
            entry.row = _out.rows.size();
            _out.rows.push_back({});
            _out.rows.back().key = key;
            found = _entries.emplace(key, std::move(entry)).first;
        }
        // An insert gives every column the update sets, so a later node of the same key
        // updates the row the earlier one wrote: the last values stand.
        Entry &entry = found->second;
        // Empty on the first write of a key, so only values replaced by a later node are reported.
        // If one key sets a column to A and then to B, A lands here and B stays in now, even when
        // both are equal.
        for (std::size_t i = 0; i < entry.now.size(); ++i) {
            entry.overwritten.push_back({_update.marks[i].column, std::move(entry.now[i])});
        }
        entry.now.assign(now.begin(), now.begin() + _set);
        return true;
    }

    // To be called once, after the last write: it moves the overwritten values out and appends to
    // the planned rows, so a second call would list values and changes twice. Overwritten values
    // come out by ascending key, as the map is ordered.
    void finish() {
        for (auto &[key, entry] : _entries) {
            PlannedRow &row = _out.rows[entry.row];
            for (ColumnValue &value : entry.overwritten) {
                _overwritten.push_back({_out.table, key, std::move(value)});
            }
            if (entry.inserted) {
                row.action = PlannedRow::Action::Insert;
                for (const ColumnValue &given : entry.insertValues) {
                    // The insert was bound from the first node of the key, so a column that the
                    // update also sets takes the value of the last node instead.
                    row.values.push_back({given.column, current(entry, given.column, given.value)});
                }
                continue;
            }
            for (std::size_t i = 0; i < _set && i < entry.before.size(); ++i) {
                // Values are compared as text. A row whose columns all match ends up Unchanged,
                // although the sync still sends its update.
                if (entry.before[i] != entry.now[i]) {
                    row.changes.push_back({_update.marks[i].column, entry.before[i], entry.now[i]});
                }
            }
            row.action = row.changes.empty() ? PlannedRow::Action::Unchanged : PlannedRow::Action::Update;
        }
    }

private:
    // What is known of one key between its first write and finish(). For an inserted row, before
    // stays empty.
    struct Entry {
        std::size_t row = 0;
        bool inserted = false;
        std::vector<std::string> before, now; // the columns the update sets
        std::vector<ColumnValue> insertValues;
        std::vector<ColumnValue> overwritten;
    };

    bool lookup(const Values<U> &now, std::vector<std::string> &row) {
        Rows rows;
        // The values bound for the update serve the SELECT too: skipping the first _set of them
        // leaves exactly those of the condition, in the order of its marks.
        detail::send(_select.c_str(), now.data() + _set, U - _set, rows);
        if (rows.empty()) {
            return false;
        }
        row = rows.front();
        return true;
    }

    // What an inserted row holds in `column` after the later writes of its key.
    const std::string &current(const Entry &entry, const std::string &column, const std::string &inserted) const {
        for (std::size_t i = 0; i < _set; ++i) {
            if (sameColumn(_update.marks[i].column, column.c_str())) {
                return entry.now[i];
            }
        }
        return inserted;
    }

    int32_t Row::*_key;
    const Statement<Row, U> &_update;
    const Statement<Row, I> *_insert;
    TablePlan &_out;
    std::vector<OverwrittenValue> &_overwritten;
    std::size_t _set = 0; // the update's marks before its condition
    std::string _select;
    std::map<int32_t, Entry> _entries;
};

template <typename Row, std::size_t U, std::size_t I>
RowPlanner<Row, U, I> planner(const detail::UpsertRule<Row, U, I> &rule, TablePlan &out,
                              std::vector<OverwrittenValue> &overwritten) {
    return {rule.table, rule.keyColumn, rule.key, rule.update, &rule.insert, out, overwritten};
}

// The rows a removal reaches: the removal's condition on a SELECT of `columns`, the id first.
Rows removed(const detail::RemovalRule &rule, const std::vector<int32_t> &ids, const std::string &columns) {
    Rows rows;
    detail::run("SELECT " + std::string(rule.idColumn) + "," + columns + " FROM " + rule.table + rule.condition(ids),
                rows);
    // Sorted by number, since the ids arrive as text, where "10" would come before "9".
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return keyOf(a.front()) < keyOf(b.front()); });
    return rows;
}

// Every entry becomes a row of its own, even when two share an id, because these payloads are
// inserted without a lookup.
template <typename Entry, typename Row, std::size_t N>
SyncPlan appended(const std::vector<Entry> &entries, const detail::AppendRule<Row, N> &rule,
                  Row (*rowOf)(const Entry &)) {
    SyncPlan plan;
    plan.tables.push_back({rule.table, rule.idColumn, {}});
    for (const Entry &entry : entries) {
        const Row source = rowOf(entry);
        const Values<N> values = rule.insert.bind(source);
        PlannedRow row;
        row.action = PlannedRow::Action::Insert;
        row.key = source.*rule.id;
        for (std::size_t i = 0; i < N; ++i) {
            row.values.push_back({rule.insert.marks[i].column, values[i]});
        }
        plan.tables.back().rows.push_back(std::move(row));
        plan.statements += syncStatements(entry);
    }
    return plan;
}

} // namespace

// The pointer leads into changes, so it holds only while that vector is left alone. A null result
// means the column is not among the changes.
const ColumnChange *PlannedRow::change(const std::string &column) const {
    for (const ColumnChange &c : changes) {
        if (sameColumn(c.column.c_str(), column.c_str())) {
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
    // Two cars with three devices each make 1 + 2 + 6 = 9 nodes, hence 20 statements.
    return 2 * nodes + 2;
}

std::size_t syncStatements(const NettyHttpCrowdingDegreeConfig &) { return 1; }
std::size_t syncStatements(const NettyHttpPeakValleyConfig &) { return 1; }
std::size_t syncStatements(const NettyHttpDeviceConfig &) { return 1; }

SyncPlan planSync(const NettyHttpCarInfo &root) {
    std::vector<OverwrittenValue> overwritten;
    return planSync(root, overwritten);
}

// Appends to overwritten without clearing it, so a caller can gather several plans in one list.
SyncPlan planSync(const NettyHttpCarInfo &root, std::vector<OverwrittenValue> &overwritten) {
    SyncPlan plan;
    plan.statements = syncStatements(root);
    // Sized before the references below are taken; adding a table later could move the elements
    // and leave the references and the planners dangling.
    plan.tables.resize(3);
    TablePlan &trains = plan.tables[0], &cars = plan.tables[1], &devices = plan.tables[2];

    auto trainPlan = planner(detail::kTrainRule, trains, overwritten);
    trainPlan.write(detail::trainRow(root.attr));
    trainPlan.finish();

    auto carPlan = planner(detail::kCarRule, cars, overwritten);
    std::vector<int32_t> ids;
    for (const NettyHttpCarDevData &node : root.children) {
        carPlan.write(detail::carRow(node));
        ids.push_back(node.attr.carId);
    }
    carPlan.finish();
    // The ids are those of every car in the payload, as in the sync. The label is read along so
    // that the plan can show which row goes.
    for (const auto &row : removed(detail::kCarRemoval, ids, "label")) {
        cars.rows.push_back({PlannedRow::Action::Delete, keyOf(row[0]), {{"label", row[1]}}, {}});
    }

    auto devicePlan = planner(detail::kDeviceRule, devices, overwritten);
    ids.clear();
    for (const NettyHttpCarDevData &node : root.children) {
        for (const CarBasicData &leaf : node.children) {
            devicePlan.write(detail::deviceRow(node.attr.carId, leaf));
            ids.push_back(leaf.attr.dvId);
        }
    }
    devicePlan.finish();
    const detail::RemovalRule &marking = detail::kDeviceMarking;
    // Each row holds the id, the present mark, CarId and label, in that order; the indexes below
    // depend on it.
    for (const auto &row : removed(marking, ids, std::string(marking.markColumn) + ",CarId,label")) {
        // A device that already carries the mark would not change, so it is left out of the plan.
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
    return appended(entries, detail::kCrowdingDegreeRule, detail::crowdingDegreeRow);
}

SyncPlan planSync(const std::vector<NettyHttpPeakValleyConfig> &periods) {
    return appended(periods, detail::kPeakValleyRule, detail::peakValleyRow);
}

SyncPlan planSync(const std::vector<NettyHttpDeviceConfig> &configs) {
    std::vector<OverwrittenValue> overwritten;
    return planSync(configs, overwritten);
}

SyncPlan planSync(const std::vector<NettyHttpDeviceConfig> &configs, std::vector<OverwrittenValue> &overwritten) {
    SyncPlan plan;
    plan.tables.resize(1);
    const auto &rule = detail::kDeviceConfigRule;
    RowPlanner<detail::DeviceConfigRow, 3, 0> planner(rule.table, rule.keyColumn, rule.key, rule.update, nullptr,
                                                      plan.tables[0], overwritten);
    for (const NettyHttpDeviceConfig &config : configs) {
        plan.statements += syncStatements(config);
        // The write comes first, so the search runs only for a key without a row. Each such id is
        // listed once, in payload order, while its statement is counted every time.
        if (!planner.write(detail::deviceConfigRow(config)) &&
            std::find(plan.withoutRow.begin(), plan.withoutRow.end(), config.dvId) == plan.withoutRow.end()) {
            plan.withoutRow.push_back(config.dvId);
        }
    }
    planner.finish();
    return plan;
}

// Maps each id found to the present values of the columns that the update sets, in the order of
// its marks. Ids without a row are missing from the map.
std::map<int32_t, std::vector<std::string>> deviceConfigValues(const std::vector<NettyHttpDeviceConfig> &configs) {
    const auto &rule = detail::kDeviceConfigRule;
    std::set<int32_t> ids;
    for (const NettyHttpDeviceConfig &config : configs) {
        ids.insert(config.dvId);
    }
    std::map<int32_t, std::vector<std::string>> values;
    // An empty list would produce "IN ()", so no query is sent.
    if (ids.empty()) {
        return values;
    }
    std::string sql = std::string("SELECT ") + rule.keyColumn;
    for (std::size_t i = 0; i < setMarks(rule.update); ++i) {
        sql += std::string(", ") + rule.update.marks[i].column;
    }
    sql += std::string(" FROM ") + rule.table + " WHERE " + rule.keyColumn + " IN (";
    for (int32_t id : ids) {
        sql += std::to_string(id) + ",";
    }
    // Turns the last comma into the closing bracket: ids 3 and 5 give "IN (3,5," and then "IN
    // (3,5)".
    sql.back() = ')';
    Rows rows;
    detail::run(sql, rows);
    for (auto &row : rows) {
        // The first column is the key itself and is dropped from the values.
        values[keyOf(row.at(0))] = {row.begin() + 1, row.end()};
    }
    return values;
}

} // namespace orlo
