#include "PinnedSession.h"

#include "Server.h"

namespace toolkit::detail {

const char kEarlierFailure[] = "not run: an earlier statement of this transaction failed";

namespace {
thread_local PinnedSession *t_pinned = nullptr;

const char kAutocommitOff[] = "SET autocommit=0";
} // namespace

PinnedSession *&pinnedSession() noexcept { return t_pinned; }

SqlException scopeFailure(const SqlException &e) {
    const SqlException::Kind kind = e.kind();
    return kind == SqlException::Kind::InDoubt || kind == SqlException::Kind::SessionLost
               ? SqlException(e, SqlException::Kind::ScopeLost)
               : e;
}

int64_t PinnedSession::run(int64_t &rowId, SqlConnection::Rows &ret, const SqlStatement &statement) {
    if (failed) {
        throw SqlException(statement.sql(), kEarlierFailure);
    }
    drain();
    // Failed unless the statement got through, whatever it threw.
    failed = true;
    try {
        int64_t affected = conn->query(rowId, ret, conn->compose(statement));
        failed = false;
        return affected;
    } catch (const SqlException &e) {
        throw scopeFailure(e);
    }
}

uint64_t PinnedSession::send(const SqlStatement &statement) {
    if (failed) {
        throw SqlException(statement.sql(), kEarlierFailure);
    }
    if (_unread.size() >= kWindow) {
        readOne();
    }
    failed = true;
    try {
        sendAhead(statement);
    } catch (const SqlException &e) {
        throw scopeFailure(e);
    }
    failed = false;
    return _next++;
}

void PinnedSession::sendAhead(const SqlStatement &statement) {
    if (!ahead) {
        // After a deadlock the server has rolled back and runs what follows on its own; with
        // autocommit off that begins a transaction nobody commits.
        int64_t rowId = 0;
        SqlConnection::Rows none;
        conn->query(rowId, none, kAutocommitOff);
        ahead = true;
    }
    std::string text = conn->compose(statement);
    conn->send(text);
    _unread.push_back(std::move(text));
}

void PinnedSession::readOne() {
    failed = true;
    int64_t rowId = 0;
    SqlConnection::Rows rows;
    const std::string sql = std::move(_unread.front());
    _unread.pop_front();
    try {
        conn->receive(rowId, rows, sql);
    } catch (const SqlException &e) {
        if (!_unread.empty() && isConflict(e.getErrorCode())) {
            // The transaction is lost to another one, whose locks the statements behind it
            // may wait for, each up to a lock wait; closing ends it at once.
            conn->close();
            _unread.clear();
            abandoned = true;
        }
        // After a refusal the answers behind it are read and dropped, so that the scope's
        // ROLLBACK is sent and answered as after any refused statement.
        while (!_unread.empty()) {
            const std::string behind = std::move(_unread.front());
            _unread.pop_front();
            try {
                conn->receive(rowId, rows, behind);
            } catch (const SqlException &) {
                // Behind the failure that is thrown below; a connection lost meanwhile is
                // closed, and the scope's ROLLBACK says so.
            }
        }
        throw scopeFailure(e);
    }
    failed = false;
    countStatement();
    if (!rows.empty()) {
        _rows.emplace(_answered, std::move(rows));
    }
    ++_answered;
}

void PinnedSession::receive(uint64_t ticket, SqlConnection::Rows &ret) {
    while (_answered <= ticket) {
        if (failed) {
            throw SqlException("", kEarlierFailure);
        }
        readOne();
    }
    SqlConnection::Rows rows;
    auto it = _rows.find(ticket);
    if (it != _rows.end()) {
        rows.swap(it->second);
        _rows.erase(it);
    }
    ret.swap(rows);
}

void PinnedSession::drain() {
    while (!_unread.empty()) {
        readOne();
    }
}

} // namespace toolkit::detail
