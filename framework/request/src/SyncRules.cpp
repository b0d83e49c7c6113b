/*
 * Sends the statements of the rules and builds the removal texts. A text with marks goes through
 * send(), which passes the values in mark order before it asks for the result; run() takes
 * finished text.
 */
#include "SyncRules.h"

#include <strings.h>

#include "Util/SqlPool.h"

namespace orlo::detail {

void send(const char *text, const std::string *values, std::size_t count, Rows &sqlRet) {
    toolkit::SqlWriter writer(text, true);
    for (std::size_t i = 0; i < count; ++i) {
        writer << values[i];
    }
    writer << sqlRet;
}

void run(const std::string &sql, Rows &sqlRet) {
    toolkit::SqlWriter statement(sql.c_str(), true);
    statement << sqlRet;
}

// Without regard to case, as the server matches columns.
bool sameColumn(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

std::string RemovalRule::condition(const std::vector<int32_t> &ids) const {
    // No condition at all, so the statement then reaches the whole table.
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
    // With the ids 3 and 5 the device marking reads UPDATE ORLO_DB.DataSources SET Del=1 WHERE
    // dv_Id NOT IN (3,5).
    std::string head = markColumn ? std::string("UPDATE ") + table + " SET " + markColumn + '=' + markValue
                                  : std::string("DELETE FROM ") + table;
    return head + condition(ids);
}

} // namespace orlo::detail
