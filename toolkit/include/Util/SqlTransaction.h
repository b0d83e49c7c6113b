// A transaction scope: this layer's own addition, which the upstream SQL layer does not have.
// Only hosts use it; liborlo_core never does, so that it keeps building against the upstream
// layer.
//
//     toolkit::SqlTransaction tx;   // START TRANSACTION on a connection pinned to this thread
//     root.NettyClientDataSync();   // every SqlWriter of this thread runs on that connection
//     tx.commit();                  // COMMIT; leaving the scope without it rolls back
//
// A scope belongs to the thread that opened it and must end on it.
// While the scope lives, every statement of the calling thread, whoever makes it, runs on the
// one pinned connection; other threads use the pool as before. Statements are sent without
// the ping that precedes them outside a scope: a ping cannot bring a transaction back. Inside
// a scope statements may also be sent ahead of their answers (Util/SqlPipeline.h); a statement
// run by SqlWriter, and commit(), read every answer still due first.
//
// The pinned connection is never replaced. Once a statement of the scope has failed (the
// connection lost, a deadlock, a refused value), every later statement of the scope fails
// with SqlException("<its template>", "not run: an earlier statement of this transaction
// failed") without being sent, and commit() throws the same way: the transaction may be
// gone already (a deadlock or a lost connection ends it on the server), so nothing may run
// outside it.
//
// Scopes do not nest: opening a second one on a thread that has one throws
// SqlException("START TRANSACTION", "a transaction scope is open on this thread already")
// and leaves the first one as it was.
#pragma once

#include "Util/SqlConnection.h"

#include <memory>

namespace toolkit {

namespace detail {
struct PinnedSession;
}

class TOOLKIT_SQL_API SqlTransaction {
public:
    enum class Isolation {
        // For storing. Reads lock what they read, so the lookup of an upsert and its write
        // see the same row: scopes storing at once end as if one ran after the other, and a
        // conflict fails one of them whole (a deadlock, 1213), which may simply be tried again.
        Serializable,
        // For reading: one consistent snapshot of the committed data, read only, taking no lock,
        // whatever isolation level the server defaults to.
        Snapshot,
    };

    // Takes a connection from the pool, pings it and starts the transaction; throws
    // SqlException when any of it fails (the pool uninitialised, the server unreachable).
    explicit SqlTransaction(Isolation isolation = Isolation::Serializable);
    // Rolls back unless commit() or rollback() ended the scope; never throws. A connection
    // whose rollback failed is closed, which the server takes for a rollback.
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction &) = delete;
    SqlTransaction &operator=(const SqlTransaction &) = delete;

    // Commits and ends the scope. Throws SqlException when the commit fails or the scope has
    // ended; the scope ends all the same. A COMMIT the server refused kept nothing; but when
    // the connection was lost before its answer came (a client error such as 2013), the
    // server may have committed everything: only reading the tables again tells.
    void commit();
    // Rolls back and ends the scope; throws SqlException when the scope has ended.
    void rollback();

    // Whether the scope still runs this thread's statements.
    bool active() const noexcept;

    // Whether `e` says that another transaction was in the way (a deadlock, a lock wait
    // that timed out, a row changed since this transaction's snapshot): the scope's work is
    // rolled back, and the same work may simply be tried again in a new scope.
    static bool isConflict(const SqlException &e) noexcept;

private:
    enum class End { Commit, Rollback };
    void end(End how);
    std::unique_ptr<detail::PinnedSession> _pin; // null once the scope has ended
};

} // namespace toolkit
