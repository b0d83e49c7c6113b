#include "Plan.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace orlo::host {

namespace {

const std::size_t kShownBytes = 120;

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
std::size_t sequenceLength(unsigned char lead) {
    return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
}

// One line of text whatever a reply holds: control characters (C0, DEL, C1) and the
// bidirectional overrides become \xNN or \u{NNNN}, and a long text is cut on a whole
// character with its full length said.
std::string shown(const std::string &raw) {
    const std::string text = maskedUri(raw);
    std::string out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < kShownBytes) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = std::min(sequenceLength(c), text.size() - i);
        char escaped[16];
        unsigned code = 0;
        if (n == 2) {
            code = (c & 0x1fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
        } else if (n == 3) {
            code = (c & 0x0fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6 |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
        }
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else if ((n == 2 && code >= 0x80 && code <= 0x9f) || (n == 3 && ((code >= 0x202a && code <= 0x202e) ||
                                                                           (code >= 0x2066 && code <= 0x2069)))) {
            std::snprintf(escaped, sizeof escaped, "\\u{%04x}", code);
            out += escaped;
        } else if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    if (i < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return "'" + out + "'";
}

std::string tableName(const TablePlan &table) {
    const auto dot = table.table.find('.');
    return dot == std::string::npos ? table.table : table.table.substr(dot + 1);
}

std::string changeList(const std::vector<ColumnChange> &changes, const char *skip = nullptr) {
    std::string text;
    for (const ColumnChange &c : changes) {
        if (skip && c.column == skip) {
            continue;
        }
        text += (text.empty() ? "" : ", ") + c.column + " " + shown(c.before) + " -> " + shown(c.after);
    }
    return text;
}

std::string valueList(const std::vector<ColumnValue> &values) {
    std::string text;
    for (const ColumnValue &v : values) {
        text += (text.empty() ? "" : ", ") + v.column + "=" + shown(v.value);
    }
    return text;
}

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

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string rowLine(const TablePlan &table, const PlannedRow &row) {
    std::string line = "  " + tableName(table) + " " + table.keyColumn + " " + std::to_string(row.key) + ": ";
    switch (row.action) {
    case PlannedRow::Action::Insert:
        return line + "insert " + valueList(row.values);
    case PlannedRow::Action::Delete:
        return line + "delete (" + valueList(row.values) + ")";
    case PlannedRow::Action::Mark:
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
        unmarked = nullptr;
    }
    std::vector<ColumnChange> rest;
    for (const ColumnChange &c : row.changes) {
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

std::string maskedUri(std::string text) {
    for (auto scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const auto begin = scheme + 3;
        const auto end = std::min(text.find_first_of("/?# ", begin), text.size());
        const auto at = text.rfind('@', end);
        if (at == std::string::npos || at < begin) {
            continue;
        }
        const auto colon = text.find(':', begin);
        if (colon != std::string::npos && colon < at) {
            text.replace(colon + 1, at - colon - 1, "***");
        }
    }
    return text;
}

std::string planText(const PlanSubject &subject, const SyncPlan &plan) {
    std::string text = subject.file + ": plan only, nothing stored; storing would send " +
                       plural(plan.statements, "statement", "statements");
    std::size_t counts[5] = {};
    for (const TablePlan &table : plan.tables) {
        std::size_t unchanged = 0;
        for (const PlannedRow &row : table.rows) {
            ++counts[static_cast<int>(row.action)];
            if (row.action == PlannedRow::Action::Unchanged) {
                ++unchanged;
            } else {
                text += "\n" + rowLine(table, row);
            }
        }
        if (unchanged) {
            text += "\n  " + tableName(table) + ": " + plural(unchanged, "row", "rows") + " written unchanged";
        }
    }
    if (!plan.withoutRow.empty()) {
        std::string ids;
        for (int32_t id : plan.withoutRow) {
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        }
        text += "\n  no row for dvId " + ids + ": nothing changes for " + (plan.withoutRow.size() == 1 ? "it" : "them");
    }
    text += "\n  in all: " + std::to_string(counts[0]) + " inserted, " + std::to_string(counts[1]) + " updated, " +
            std::to_string(counts[3]) + " deleted, " + std::to_string(counts[4]) + " marked, " +
            std::to_string(counts[2]) + " unchanged";
    return text;
}

std::string planJson(const PlanSubject &subject, const SyncPlan &plan) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    auto string = [&out](const std::string &s) { out.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size())); };
    out.StartObject();
    out.Key("file");
    string(subject.file);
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
        out.Key("keyColumn");
        string(table.keyColumn);
        out.Key("rows");
        out.StartArray();
        for (const PlannedRow &row : table.rows) {
            out.StartObject();
            out.Key("key");
            out.Int(row.key);
            out.Key("action");
            out.String(actionName(row.action));
            if (!row.values.empty()) {
                out.Key("values");
                out.StartObject();
                for (const ColumnValue &v : row.values) {
                    string(v.column);
                    string(maskedUri(v.value));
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
                    string(maskedUri(c.before));
                    out.Key("after");
                    string(maskedUri(c.after));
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
    out.Key("withoutRow");
    out.StartArray();
    for (int32_t id : plan.withoutRow) {
        out.Int(id);
    }
    out.EndArray();
    out.EndObject();
    return buffer.GetString();
}

} // namespace orlo::host
