/*
 * Sends data statements ahead on the connection pinned by the open transaction scope and collects
 * their rows later by ticket. No state is kept here: tickets and answers due belong to the pinned
 * session, so send, receive and finish all throw once the scope has ended. Committing the scope
 * drains the same session.
 */
#include "Util/SqlPipeline.h"

#include <strings.h>

#include "PinnedSession.h"

namespace toolkit {

namespace {

const char kNoScope[] = "statements are sent ahead only inside a transaction scope";
const char kNotData[] = "only SELECT, INSERT, UPDATE and DELETE are sent ahead";

detail::PinnedSession &scope(const std::string &sql) {
    detail::PinnedSession *pin = detail::pinnedSession();
    if (!pin) {
        throw SqlException(sql, kNoScope);
    }
    return *pin;
}

// By its first word: none of these ends a transaction or changes the session's settings.
bool dataStatement(const std::string &sql) {
    const std::string::size_type from = sql.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) {
        return false;
    }
    const std::string::size_type to = sql.find_first_of(" \t\r\n(", from);
    // "\n select(1)" gives from 2 and to 8, hence "select"; a statement opening with a comment or
    // a parenthesis matches no allowed word and is refused.
    const std::string word = sql.substr(from, to == std::string::npos ? std::string::npos : to - from);
    for (const char *allowed : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
        if (strcasecmp(word.c_str(), allowed) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

bool SqlPipeline::available() noexcept { return detail::pinnedSession() != nullptr; }

SqlPipeline::Ticket SqlPipeline::send(const SqlStatement &statement) {
    detail::PinnedSession &pin = scope(statement.sql());
    // Checked before the session is touched, so a refused statement leaves earlier tickets as they
    // were.
    if (!dataStatement(statement.sql())) {
        throw SqlException(statement.sql(), kNotData);
    }
    return pin.send(statement);
}

void SqlPipeline::receive(Ticket ticket, SqlConnection::Rows &ret) { scope("").receive(ticket, ret); }

void SqlPipeline::finish() { scope("").drain(); }

} // namespace toolkit
