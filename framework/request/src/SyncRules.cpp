/*
 * Hands the statements that the rule tables describe to the toolkit's SQL layer, either at once or
 * ahead of their answers. Where the build finds SqlPipeline.h, sendAhead() returns a ticket that
 * found() later turns into a yes or no; without that header the same functions rest on send() and
 * run(), so callers compile unchanged. The removal rules at the end spell their SQL from a list of
 * ids.
 */
#include "SyncRules.h"

#include <strings.h>

#include "Util/SqlPool.h"
#if __has_include("Util/SqlPipeline.h")
#include "Util/SqlPipeline.h"
#endif

namespace orlo::detail {

void send(const char *text, const std::string *values, std::size_t count, Rows &sqlRet) {
    toolkit::SqlWriter writer(text, true);
    for (std::size_t i = 0; i < count; ++i) {
        // Values fill the marks by position, so their order must be that of the text's marks.
        writer << values[i];
    }
    writer << sqlRet;
}

void run(const std::string &sql, Rows &sqlRet) {
    toolkit::SqlWriter statement(sql.c_str(), true);
    statement << sqlRet;
}

#if __has_include("Util/SqlPipeline.h")

bool aheadOpen() { return toolkit::SqlPipeline::available(); }

Ticket sendAhead(const char *text, const std::string *values, std::size_t count) {
    toolkit::SqlStatement statement(text);
    for (std::size_t i = 0; i < count; ++i) {
        // Kind::Text suits integer columns too, because Mark::value() has already turned the
        // numbers into decimal text.
        statement.bind(toolkit::SqlStatement::Kind::Text, values[i]);
    }
    return toolkit::SqlPipeline::send(statement);
}

Ticket sendAhead(const std::string &sql) { return toolkit::SqlPipeline::send(toolkit::SqlStatement(sql)); }

bool found(Ticket ticket) {
    Rows rows;
    toolkit::SqlPipeline::receive(ticket, rows);
    return !rows.empty();
}

void finishAhead() { toolkit::SqlPipeline::finish(); }

#else

bool aheadOpen() { return false; }

// Not used while aheadOpen() is false; should it be, each statement runs at once and its
// ticket is its answer.
Ticket sendAhead(const char *text, const std::string *values, std::size_t count) {
    Rows rows;
    send(text, values, count, rows);
    return rows.empty() ? 0 : 1;
}

Ticket sendAhead(const std::string &sql) {
    Rows rows;
    run(sql, rows);
    return rows.empty() ? 0 : 1;
}

bool found(Ticket ticket) { return ticket != 0; }

void finishAhead() {}

#endif

// Without regard to case, as the server matches columns.
bool sameColumn(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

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
    // markValue goes in unquoted: kDeviceMarking with ids 3 and 7 gives UPDATE ORLO_DB.DataSources
    // SET Del=1 WHERE dv_Id NOT IN (3,7).
    std::string head = markColumn ? std::string("UPDATE ") + table + " SET " + markColumn + '=' + markValue
                                  : std::string("DELETE FROM ") + table;
    return head + condition(ids);
}

} // namespace orlo::detail
