/*
 * Reads whole database tables into plain string rows and reports how two such reads differ. A read
 * first asks information_schema for the column names and the key, then selects the rows, so a
 * cell's index in a row is its column's index in the list; the code that picks, edits or drops
 * columns relies on that match. The comparison pairs rows by key text and cells by column name,
 * and builds its report as text, one line per finding. An unknown column name, or an edit to a row
 * that is not there, throws instead of passing unnoticed.
 */
#include "TableRows.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "TestDatabase.h"

namespace orlo::test {

namespace {

constexpr std::size_t kShown = 60;

// A value of 60 bytes prints whole; one of 61 prints its first 60 bytes, then the dots and "(61
// bytes)".
std::string shown(const std::string &value) {
    if (value.size() <= kShown) {
        return '"' + value + '"';
    }
    return '"' + value.substr(0, kShown) + "...\" (" + std::to_string(value.size()) + " bytes)";
}

// Both values of a cell that changed; long ones from a little before their first difference.
std::string change(const std::string &a, const std::string &b) {
    if (a.size() <= kShown && b.size() <= kShown) {
        return shown(a) + " -> " + shown(b);
    }
    // When one value is a prefix of the other, this stops at the shorter one's length.
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    // Two 100-byte values that first differ at byte 40 are both cut from byte 30, so ten equal
    // bytes lead up to the difference. Each part shows bytes 30 to 89, with dots on both sides
    // because 30 + 60 is below 100.
    const std::size_t from = at > 10 ? at - 10 : 0;
    const auto part = [from](const std::string &v) {
        const std::string tail = from < v.size() ? v.substr(from, kShown) : "";
        return std::string(from ? "\"..." : "\"") + tail + (from + kShown < v.size() ? "...\"" : "\"") + " (" +
               std::to_string(v.size()) + " bytes)";
    };
    return "from byte " + std::to_string(at) + ": " + part(a) + " -> " + part(b);
}

std::string cells(const std::vector<std::string> &columns, const std::vector<std::string> &row) {
    std::string out;
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
        out += (i ? ", " : "") + columns[i] + '=' + shown(row[i]);
    }
    return out;
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names) {
        out += (out.empty() ? "" : ",") + name;
    }
    return out;
}

std::size_t indexOf(const TableRows &t, const std::string &column) {
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (t.columns[i] == column) {
            return i;
        }
    }
    throw std::runtime_error("ORLO_DB." + t.table + " has no column " + column);
}

// The rows of `t` by the value of their key.
std::map<std::string, const std::vector<std::string> *> byKey(const TableRows &t) {
    const std::size_t key = indexOf(t, t.key);
    std::map<std::string, const std::vector<std::string> *> rows;
    for (const auto &row : t.rows) {
        // The map points into `t.rows`, so `t` must outlive it and keep its rows unchanged
        // meanwhile.
        rows[row.at(key)] = &row;
    }
    return rows;
}

} // namespace

TableRows tableRows(const std::string &table) {
    TableRows t;
    t.table = table;
    for (const auto &row : query("SELECT COLUMN_NAME, COLUMN_KEY FROM information_schema.COLUMNS WHERE "
                                 "TABLE_SCHEMA = 'ORLO_DB' AND TABLE_NAME = '" +
                                 table + "' ORDER BY ORDINAL_POSITION")) {
        t.columns.push_back(row.at(0));
        if (row.at(1) == "PRI") {
            t.key = row.at(0);
        }
    }
    // A table that does not exist yields no columns above, so it ends here too, before the SELECT.
    if (t.key.empty()) {
        throw std::runtime_error("ORLO_DB." + table + " has no primary key of one column");
    }
    t.rows = query("SELECT * FROM ORLO_DB." + table + " ORDER BY " + t.key);
    return t;
}

Rows columns(const TableRows &t, const std::vector<std::string> &names) {
    std::vector<std::size_t> picked;
    for (const std::string &name : names) {
        picked.push_back(indexOf(t, name));
    }
    Rows out;
    for (const auto &row : t.rows) {
        out.emplace_back();
        for (std::size_t i : picked) {
            out.back().push_back(row.at(i));
        }
    }
    return out;
}

// `t` is a copy, so the caller's earlier read stays as it was. The key is compared as text.
TableRows changed(TableRows t, const std::string &key, const std::vector<std::pair<std::string, std::string>> &cells) {
    const std::size_t k = indexOf(t, t.key);
    for (auto &row : t.rows) {
        if (row.at(k) == key) {
            for (const auto &[column, value] : cells) {
                row.at(indexOf(t, column)) = value;
            }
            return t;
        }
    }
    throw std::runtime_error("ORLO_DB." + t.table + " has no row " + t.key + "=" + key);
}

TableRows without(TableRows t, const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        // Looked up anew for each name, because an earlier erase shifts the columns after it:
        // dropping the second and third of three columns erases index 1 twice. The key column must
        // stay, since difference() finds rows by it.
        const std::size_t i = indexOf(t, name);
        t.columns.erase(t.columns.begin() + static_cast<std::ptrdiff_t>(i));
        for (auto &row : t.rows) {
            row.erase(row.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return t;
}

std::string difference(const TableRows &expected, const TableRows &actual) {
    const std::string &table = actual.table;
    // Rows of different tables or keys cannot be paired, so one line with both column lists is the
    // whole report.
    if (expected.table != actual.table || expected.key != actual.key) {
        return expected.table + " (" + joined(expected.columns) + ") -> " + actual.table + " (" +
               joined(actual.columns) + ")\n";
    }
    std::string out;
    // The columns both hold, as index pairs; the others are a line each.
    std::vector<std::pair<std::size_t, std::size_t>> shared;
    for (std::size_t i = 0; i < expected.columns.size(); ++i) {
        const auto found = std::find(actual.columns.begin(), actual.columns.end(), expected.columns[i]);
        if (found == actual.columns.end()) {
            out += table + ": column " + expected.columns[i] + " removed\n";
        } else {
            shared.emplace_back(i, static_cast<std::size_t>(found - actual.columns.begin()));
        }
    }
    for (const std::string &column : actual.columns) {
        if (std::find(expected.columns.begin(), expected.columns.end(), column) == expected.columns.end()) {
            out += table + ": column " + column + " added\n";
        }
    }
    const auto before = byKey(expected);
    const auto after = byKey(actual);
    // The maps order keys as text, so the line for key 10 comes before the one for key 2.
    for (const auto &[key, row] : before) {
        const auto found = after.find(key);
        const std::string name = table + ' ' + actual.key + '=' + key;
        if (found == after.end()) {
            out += name + ": gone (" + cells(expected.columns, *row) + ")\n";
            continue;
        }
        for (const auto &[e, a] : shared) {
            if (row->at(e) != found->second->at(a)) {
                out += name + ' ' + expected.columns[e] + ": " + change(row->at(e), found->second->at(a)) + '\n';
            }
        }
    }
    for (const auto &[key, row] : after) {
        if (before.count(key) == 0) {
            out += table + ' ' + actual.key + '=' + key + ": new (" + cells(actual.columns, *row) + ")\n";
        }
    }
    // The rows compare by position here, which catches a changed order that the lookups by key and
    // name above ignore.
    if (out.empty() && expected.rows != actual.rows) {
        out = table + ": the same rows in another order\n";
    }
    return out;
}

std::string difference(const std::vector<TableRows> &expected, const std::vector<TableRows> &actual) {
    std::string out;
    // Tables pair by position, not by name: TrainInfo and CarData against CarData alone reports
    // TrainInfo -> CarData, then CarData as missing.
    for (std::size_t i = 0; i < expected.size() || i < actual.size(); ++i) {
        if (i >= expected.size() || i >= actual.size()) {
            out += (i < actual.size() ? actual[i].table + ": not expected\n" : expected[i].table + ": missing\n");
        } else {
            out += difference(expected[i], actual[i]);
        }
    }
    return out;
}

} // namespace orlo::test
