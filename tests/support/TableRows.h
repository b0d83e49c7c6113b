// A table of ORLO_DB as the server holds it, described by the server itself: its columns
// as information_schema lists them and its rows in the order of its primary key. Two reads
// are compared row by row (by key) and column by column (by name), and what differs is
// all that a failure shows: a table of 64 KiB texts that differs in one cell prints one
// line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orlo::test {

using Rows = std::vector<std::vector<std::string>>;

struct TableRows {
    std::string table;                // as in ORLO_DB, e.g. CarData
    std::vector<std::string> columns; // in the table's order
    std::string key;                  // the primary key's column
    Rows rows;                        // every column, ordered by the key
};

// Every row of ORLO_DB.`table`.
TableRows tableRows(const std::string &table);

// The named columns of every row of `t`, in the order named.
Rows columns(const TableRows &t, const std::vector<std::string> &names);

// `t` with the named cells of the row whose key is `key` set.
TableRows changed(TableRows t, const std::string &key, const std::vector<std::pair<std::string, std::string>> &cells);

// `t` without the named columns.
TableRows without(TableRows t, const std::vector<std::string> &names);

// One line per column that only one of them has ("CarData: column firmware added"), then
// one per row or cell that differs in the columns both have, e.g.
// "CarData CarId=12 label: \"Car 1\" -> \"Car 2\""; empty when they hold the same rows.
// Long values are shown cut, with their length.
std::string difference(const TableRows &expected, const TableRows &actual);
std::string difference(const std::vector<TableRows> &expected, const std::vector<TableRows> &actual);

} // namespace orlo::test
