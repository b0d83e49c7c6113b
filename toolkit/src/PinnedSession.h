// The connection a transaction scope pinned to its thread, as the pool and the scope see it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "Util/SqlConnection.h"

namespace toolkit::detail {

extern const char kEarlierFailure[];

struct PinnedSession {
    std::unique_ptr<SqlConnection> conn;
    uint64_t generation = 0;
    bool failed = false; // a statement of the scope failed: nothing more may run
    // Statements were sent ahead (SqlPipeline), with autocommit off for the rest of the
    // scope, so that none sent behind a failure that ended the transaction commits alone.
    bool ahead = false;
    // The connection was closed after a conflict, with answers still due: the server rolls
    // the transaction back as it sees the connection go, so the scope's ROLLBACK is done.
    bool abandoned = false;

    // Runs a statement of the scope, without a ping: a new session could not carry on the
    // transaction (the client library does not reconnect a session inside one). The
    // answers of statements sent ahead are read first.
    int64_t run(int64_t &rowId, SqlConnection::Rows &ret, const SqlStatement &statement);

    // Sends a statement without waiting for its answer; returns its ticket. At most
    // kWindow answers are left unread, so that the server never waits to write one while
    // the client waits to send.
    uint64_t send(const SqlStatement &statement);
    // Reads the answers in order up to `ticket`'s and hands over its rows, once.
    void receive(uint64_t ticket, SqlConnection::Rows &ret);
    // Reads every answer due. The first that failed throws and ends the scope's work; the
    // answers behind it are read and dropped, or, behind a conflict, the connection is
    // closed, which the server takes for a rollback.
    void drain();
    // Whether answers are still due.
    bool waiting() const noexcept { return !_unread.empty(); }

    static constexpr std::size_t kWindow = 32;

private:
    void sendAhead(const SqlStatement &statement);
    void readOne();

    uint64_t _next = 0;                            // ticket of the next statement sent
    uint64_t _answered = 0;                        // tickets below it have their answer read
    std::deque<std::string> _unread;               // texts of tickets _answered.. _next - 1
    std::map<uint64_t, SqlConnection::Rows> _rows; // read, not yet handed over
};

// A statement of a scope lost with its session: the server drops the open transaction with
// it, so nothing the scope did is in doubt. Other failures are returned as they are.
SqlException scopeFailure(const SqlException &e);

// The scope of the calling thread, or null.
PinnedSession *&pinnedSession() noexcept;

// Counts a statement of the calling thread that ran without an error (SqlPool::threadStatements).
void countStatement() noexcept;

} // namespace toolkit::detail
