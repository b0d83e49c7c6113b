/*
 * Shows what storing a reply would do. planReply asks the job for its plan, loads the text
 * columns' limits when the plan names a table, and hands both to planText or planJson by the
 * output chosen. Both renderers walk tables and rows in the plan's order and put each row through
 * tooLong, so they agree on which rows the server would refuse. The limits have to be loaded
 * before rendering, because a column without one is taken to fit. A changed password is told by a
 * note, since the masked texts cannot show it.
 */
#include "Plan.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "CommandLine.h"
#include "DatabaseFailure.h"
#include "Job.h"
#include "Report.h"
#include "Text.h"
#include "Util/SqlPool.h"

namespace orlo::host {

namespace {

// A text of the reply as the plan shows it: masked, on one line, cut, and quoted.
std::string shown(const std::string &raw) { return "'" + printable(maskCredentials(raw)) + "'"; }

// A value its column cannot hold. The size is counted in the unit that limit.characters picks, so
// it can be compared and printed beside limit.most.
struct TooLong {
    std::string column;
    std::size_t size; // in the limit's unit
    ColumnLimit limit;
    bool overwritten = false; // sent by an earlier write of the row, which a later one replaces
};

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is C3
// A9: C3 counts, A9 & C0 is 80 and does not, so the result is 1 where size() gives 2. The text is
// not validated.
std::size_t characters(const std::string &text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xc0) != 0x80;
    }
    return n;
}

// Declared ahead of its definition because tooLong needs it for its lookup.
std::string tableName(const TablePlan &table);

// The values a row would write that exceed their column: the server refuses the statement.
std::vector<TooLong> tooLong(const PlanSubject &subject, const TablePlan &table, const PlannedRow &row) {
    const ColumnLimits &limits = subject.limits;
    std::vector<TooLong> found;
    // The limits are keyed by table name without the database and in lower case, so
    // "ORLO_DB.DataSources" is looked up as "datasources". A table not found there has no limits
    // to break.
    const auto columns = limits.find(lower(tableName(table)));
    if (columns == limits.end()) {
        return found;
    }
    // A column without an entry is passed over. A value of exactly the limit's size fits; only one
    // beyond it is kept.
    const auto check = [&](const std::string &column, const std::string &value, bool overwritten) {
        const auto limit = columns->second.find(lower(column));
        if (limit == columns->second.end()) {
            return;
        }
        const std::size_t size = limit->second.characters ? characters(value) : value.size();
        if (size <= limit->second.most) {
            return;
        }
        // Of the earlier writes, the longest value of each column.
        for (TooLong &t : found) {
            // Both flags must be set, so the row's final value keeps an entry of its own and is
            // not merged with earlier ones. Earlier writes of 300 and 280 characters to one column
            // leave a single entry of 300.
            if (overwritten && t.overwritten && t.column == column) {
                t.size = std::max(t.size, size);
                return;
            }
        }
        found.push_back({column, size, limit->second, overwritten});
    };
    // The other actions add no final values here; such a row can still be reported through its
    // earlier writes below.
    if (row.action == PlannedRow::Action::Insert) {
        for (const ColumnValue &v : row.values) {
            check(v.column, v.value, false);
        }
    } else if (row.action == PlannedRow::Action::Update) {
        for (const ColumnChange &c : row.changes) {
            check(c.column, c.after, false);
        }
    }
    // Checked whatever the row's action, since each earlier write reaches the server before the
    // one that replaces it. The table is compared by its full name here, unlike in the limits
    // lookup.
    for (const OverwrittenValue &v : subject.overwritten) {
        if (v.table == table.table && v.key == row.key) {
            check(v.value.column, v.value.value, true);
        }
    }
    return found;
}

// Gives one clause per value, such as "; Name is 70 characters, more than its column takes (64
// characters): the server would refuse it". With nothing found the text is empty, so callers
// append it without a test.
std::string tooLongText(const std::vector<TooLong> &found) {
    std::string text;
    for (const TooLong &t : found) {
        const char *unit = t.limit.characters ? " characters" : " bytes";
        text += "; " + t.column + " is " + std::to_string(t.size) + unit +
                (t.overwritten ? " in an earlier write of this row" : "") + ", more than its column takes (" +
                std::to_string(t.limit.most) + unit + "): the server would refuse it";
    }
    return text;
}

// Cuts at the first dot; a name without a dot comes back whole.
std::string tableName(const TablePlan &table) {
    const auto dot = table.table.find('.');
    return dot == std::string::npos ? table.table : table.table.substr(dot + 1);
}

// Whether a URI's password differs between the two texts; masked, it would not show.
bool passwordChanged(const ColumnChange &c) {
    // The second argument collects what the masking took out. Comparing whole lists also notices a
    // password that was added or removed.
    std::vector<std::string> before, after;
    maskCredentials(c.before, &before);
    maskCredentials(c.after, &after);
    return before != after;
}

// Picks one of three wordings for each change, so that a change the masking or the cut hides is
// still reported and does not read as "'x' -> 'x'" without a reason.
std::string changeList(const std::vector<ColumnChange> &changes) {
    std::string text;
    for (const ColumnChange &c : changes) {
        text += (text.empty() ? "" : ", ") + c.column + " ";
        const std::string before = shown(c.before), after = shown(c.after);
        const bool password = passwordChanged(c);
        // Compares the whole masked texts, not the cut ones. If a password and something past the
        // cut both changed, "password changed" alone would hide the second, so that case goes to
        // the last branch.
        if (password && maskCredentials(c.before) == maskCredentials(c.after)) {
            text += before + ": password changed";
        } else if (before == after && !password) {
            // The texts differ in what the line leaves out: controls, or bytes past the cut.
            text += before + ": changed in characters not shown";
        } else {
            text += before + " -> " + after + (password ? " (password changed)" : "");
        }
    }
    return text;
}

// Yields "A='1', B='2'" for two values and an empty text for none, so a delete without values
// reads "delete ()".
std::string valueList(const std::vector<ColumnValue> &values) {
    std::string text;
    for (const ColumnValue &v : values) {
        text += (text.empty() ? "" : ", ") + v.column + "=" + shown(v.value);
    }
    return text;
}

// These words are the "action" values of the JSON output, so changing one changes what scripts
// read. The empty text is reached only by a value outside the enumerators.
const char *actionName(PlannedRow::Action action) {
    switch (action) {
    case PlannedRow::Action::Insert:
        return "insert";
    case PlannedRow::Action::Update:
        return "update";
    case PlannedRow::Action::Unchanged:
        return "unchanged";
    case PlannedRow::Action::Delete:
        return "delete";
    case PlannedRow::Action::Mark:
        return "mark";
    }
    return "";
}

// Builds a line such as "  DataSources Id 7: move to car 3 (from car 2); update Name 'a' -> 'b'".
// Every action but Update returns from the switch; an update is put together from up to three
// parts.
std::string rowLine(const TablePlan &table, const PlannedRow &row) {
    std::string line = "  " + tableName(table) + " " + table.keyColumn + " " + std::to_string(row.key) + ": ";
    switch (row.action) {
    case PlannedRow::Action::Insert:
        return line + "insert " + valueList(row.values);
    case PlannedRow::Action::Delete:
        return line + "delete (" + valueList(row.values) + ")";
    case PlannedRow::Action::Mark:
        // A Mark row must carry at least one change: front() on an empty list is undefined. Only
        // the first change is shown.
        return line + "mark " + row.changes.front().column + "=" + row.changes.front().after + " (" +
               valueList(row.values) + ")";
    case PlannedRow::Action::Unchanged:
        return line + "unchanged";
    case PlannedRow::Action::Update:
        break;
    }
    // A video source filed under another car has moved; one written again after it was
    // marked removed comes back.
    std::vector<std::string> parts;
    const ColumnChange *moved = tableName(table) == "DataSources" ? row.change("CarId") : nullptr;
    const ColumnChange *unmarked = tableName(table) == "DataSources" ? row.change("Del") : nullptr;
    if (moved) {
        parts.push_back("move to car " + moved->after + " (from car " + moved->before + ")");
    }
    if (unmarked && unmarked->after == "0") {
        parts.push_back("unmark (Del " + unmarked->before + " -> 0)");
    } else {
        // A Del that changed to something other than 0 is no unmarking. Clearing the pointer lets
        // the change appear in the ordinary update list instead of vanishing.
        unmarked = nullptr;
    }
    std::vector<ColumnChange> rest;
    for (const ColumnChange &c : row.changes) {
        // Compares addresses, which works because change() points into row.changes and c is a
        // reference. A loop over copies would match neither pointer and list the move and the
        // unmark twice.
        if (&c != moved && &c != unmarked) {
            rest.push_back(c);
        }
    }
    if (!rest.empty()) {
        parts.push_back("update " + changeList(rest));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        line += (i ? "; " : "") + parts[i];
    }
    return line;
}

} // namespace

// Lists the rows that change or hold a value too long; the remaining unchanged ones are summed up
// in one line per table.
std::string planText(const PlanSubject &subject, const SyncPlan &plan) {
    std::string text = printable(subject.file, 1024) + ": plan only, nothing stored; storing would send " +
                       counted(plan.statements, "statement", "statements");
    // Indexed by the action's enumerator: 0 insert, 1 update, 2 unchanged, 3 delete, 4 mark. A new
    // or reordered action needs this size and the totals below changed with it.
    std::size_t counts[5] = {};
    std::size_t refused = 0;
    for (const TablePlan &table : plan.tables) {
        std::size_t unchanged = 0;
        for (const PlannedRow &row : table.rows) {
            ++counts[static_cast<int>(row.action)];
            // A row that ends as it was is still written in between: its line says what fails.
            const std::vector<TooLong> found = tooLong(subject, table, row);
            if (row.action == PlannedRow::Action::Unchanged && found.empty()) {
                ++unchanged;
            } else {
                // Counts rows, not values: a row with two values too long adds 1.
                refused += found.empty() ? 0 : 1;
                text += "\n" + rowLine(table, row) + tooLongText(found);
            }
        }
        if (unchanged) {
            text += "\n  " + tableName(table) + ": " + counted(unchanged, "row", "rows") + " written unchanged";
        }
    }
    if (!plan.withoutRow.empty()) {
        std::string ids;
        for (int32_t id : plan.withoutRow) {
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        }
        text += "\n  no row for dvId " + ids + ": nothing changes for " + (plan.withoutRow.size() == 1 ? "it" : "them");
    }
    // An unchanged row listed for a failing earlier write still counts as unchanged here, so this
    // number can exceed the sum of the "written unchanged" lines.
    text += "\n  in all: " + std::to_string(counts[0]) + " inserted, " + std::to_string(counts[1]) + " updated, " +
            std::to_string(counts[3]) + " deleted, " + std::to_string(counts[4]) + " marked, " +
            std::to_string(counts[2]) + " unchanged";
    if (refused) {
        text += "\n  storing would fail: the server would refuse " + counted(refused, "row") +
                " whose value is too long for its column";
    }
    return text;
}

// Unlike the text, this writes out each row, unchanged ones included. "too_long", "values" and
// "changes" appear only when they have something to hold, so a reader must allow for their
// absence.
std::string planJson(const PlanSubject &subject, const SyncPlan &plan) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    bool wouldFail = false;
    auto string = [&out](const std::string &s) { out.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size())); };
    // A reply's text whole, every byte recoverable, its passwords masked.
    auto replyText = [&out](const std::string &s) {
        // Masking comes first, so that it sees the raw text and not JSON escapes. RawValue copies
        // its argument as it stands, so jsonString has to deliver a complete string with its
        // quotes.
        const std::string json = jsonString(maskCredentials(s));
        out.RawValue(json.c_str(), json.size(), rapidjson::kStringType);
    };
    out.StartObject();
    out.Key("file");
    // A path need not be valid UTF-8, so it takes the jsonString route too, but without masking.
    const std::string file = jsonString(subject.file);
    out.RawValue(file.c_str(), file.size(), rapidjson::kStringType);
    out.Key("kind");
    string(subject.kind);
    out.Key("outcome");
    out.String("planned");
    out.Key("statements");
    out.Uint64(plan.statements);
    out.Key("tables");
    out.StartArray();
    for (const TablePlan &table : plan.tables) {
        out.StartObject();
        out.Key("table");
        string(table.table);
        out.Key("key_column");
        string(table.keyColumn);
        out.Key("rows");
        out.StartArray();
        for (const PlannedRow &row : table.rows) {
            out.StartObject();
            out.Key("key");
            out.Int(row.key);
            out.Key("action");
            out.String(actionName(row.action));
            const std::vector<TooLong> found = tooLong(subject, table, row);
            if (!found.empty()) {
                wouldFail = true;
                out.Key("too_long");
                out.StartArray();
                for (const TooLong &t : found) {
                    out.StartObject();
                    out.Key("column");
                    string(t.column);
                    // The key itself names the unit: {"column":"Name","characters":70,"most":64}
                    // for a CHAR or VARCHAR column, "bytes" for the rest.
                    out.Key(t.limit.characters ? "characters" : "bytes");
                    out.Uint64(t.size);
                    out.Key("most");
                    out.Uint64(t.limit.most);
                    if (t.overwritten) {
                        out.Key("overwritten");
                        out.Bool(true);
                    }
                    out.EndObject();
                }
                out.EndArray();
            }
            if (!row.values.empty()) {
                out.Key("values");
                out.StartObject();
                for (const ColumnValue &v : row.values) {
                    string(v.column);
                    replyText(v.value);
                }
                out.EndObject();
            }
            if (!row.changes.empty()) {
                out.Key("changes");
                out.StartArray();
                for (const ColumnChange &c : row.changes) {
                    out.StartObject();
                    out.Key("column");
                    string(c.column);
                    out.Key("before");
                    replyText(c.before);
                    out.Key("after");
                    replyText(c.after);
                    // Where only the password differs, "before" and "after" come out the same, and
                    // this flag is what tells the change.
                    if (passwordChanged(c)) {
                        out.Key("password_changed");
                        out.Bool(true);
                    }
                    out.EndObject();
                }
                out.EndArray();
            }
            out.EndObject();
        }
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
    out.Key("without_row");
    out.StartArray();
    for (int32_t id : plan.withoutRow) {
        out.Int(id);
    }
    out.EndArray();
    // Written after the tables because it is known only once each row has been checked.
    out.Key("would_fail");
    out.Bool(wouldFail);
    out.EndObject();
    return buffer.GetString();
}

ColumnLimits textColumnLimits() {
    std::vector<std::vector<std::string>> rows;
    // Selecting both names in lower case gives the keys tooLong looks up. The last condition
    // leaves out columns without a byte length, such as integers.
    toolkit::SqlWriter select("SELECT LOWER(TABLE_NAME), LOWER(COLUMN_NAME), DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, "
                              "CHARACTER_OCTET_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'ORLO_DB' "
                              "AND CHARACTER_OCTET_LENGTH IS NOT NULL");
    select << rows;
    ColumnLimits limits;
    for (const auto &row : rows) {
        // CHAR and VARCHAR are limited in characters, the other types in bytes. A VARCHAR(255) in
        // utf8mb4 is listed with 255 characters and 1020 bytes, and 255 is taken; a TEXT gives
        // 65535 bytes.
        const bool characters = lower(row.at(2)) == "char" || lower(row.at(2)) == "varchar";
        limits[row.at(0)][row.at(1)] = {std::stoull(row.at(characters ? 3 : 4)), characters};
    }
    return limits;
}

// On success sets the outcome, the statement count and the rendered plan; on a database failure it
// leaves `out` to failures.explain and renders nothing.
void planReply(const Job &job, const Options &o, DatabaseFailures &failures, Outcome &out) {
    SyncPlan plan;
    PlanSubject subject{out.file, o.kind, {}, {}};
    try {
        // Fills subject.overwritten as well as returning the plan, so it must run before either
        // renderer.
        plan = job.plan(subject.overwritten);
        // A plan without tables has no value to check, which saves the SELECT.
        if (!plan.tables.empty()) {
            subject.limits = textColumnLimits();
        }
    } catch (const toolkit::SqlException &e) {
        failures.explain(e, out);
        return;
    }
    out.outcome = "planned";
    out.statements = static_cast<int>(plan.statements);
    out.plan = o.output == Output::kJson ? planJson(subject, plan) : planText(subject, plan);
}

} // namespace orlo::host
