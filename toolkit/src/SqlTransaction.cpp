#include "Util/SqlTransaction.h"

#include "PinnedSession.h"
#include "Server.h"
#include "Util/SqlPool.h"

namespace toolkit {

namespace {

const char kNested[] = "a transaction scope is open on this thread already";
const char kEnded[] = "the transaction scope has ended";

void send(SqlConnection &conn, const std::string &sql) {
    int64_t rowId = 0;
    SqlConnection::Rows rows;
    conn.query(rowId, rows, sql);
}

} // namespace

SqlTransaction::SqlTransaction(Isolation isolation) {
    if (detail::pinnedSession()) {
        throw SqlException("START TRANSACTION", kNested);
    }
    auto pin = std::make_unique<detail::PinnedSession>();
    pin->conn = SqlPool::Instance().lend(pin->generation);
    // A connection that fails here is closed with `pin`, never given back.
    pin->conn->check();
    try {
        const std::string idleBound = detail::scopeIdleBound(pin->conn->server(), pin->conn->options());
        if (!idleBound.empty()) {
            send(*pin->conn, idleBound);
        }
        // Each level for the next transaction only; the session keeps its own. A snapshot is
        // consistent only under REPEATABLE READ, whatever the server's default level.
        if (isolation == Isolation::Serializable) {
            send(*pin->conn, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
            send(*pin->conn, "START TRANSACTION");
        } else {
            send(*pin->conn, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
            send(*pin->conn, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
        }
    } catch (const SqlException &e) {
        throw detail::scopeFailure(e);
    }
    _pin = std::move(pin);
    detail::pinnedSession() = _pin.get();
}

SqlTransaction::~SqlTransaction() {
    if (!_pin) {
        return;
    }
    try {
        end(End::Rollback);
    } catch (const SqlException &) {
        // The connection is closed already, and the server rolls back what it loses.
    }
}

bool SqlTransaction::active() const noexcept { return _pin != nullptr; }

bool SqlTransaction::isConflict(const SqlException &e) noexcept { return detail::isConflict(e.getErrorCode()); }

void SqlTransaction::commit() { end(End::Commit); }

void SqlTransaction::rollback() { end(End::Rollback); }

void SqlTransaction::end(End how) {
    const char *statement = how == End::Commit ? "COMMIT" : "ROLLBACK";
    if (!_pin) {
        throw SqlException(statement, kEnded);
    }
    // The scope ends whatever happens below; a connection that throws is closed with `pin`.
    std::unique_ptr<detail::PinnedSession> pin = std::move(_pin);
    if (detail::pinnedSession() == pin.get()) {
        detail::pinnedSession() = nullptr;
    }
    if (pin->failed && how == End::Commit) {
        throw SqlException(statement, detail::kEarlierFailure);
    }
    if (how == End::Commit) {
        // Nothing is committed before every answer was read and none failed.
        pin->drain();
    } else if (pin->abandoned || pin->waiting()) {
        // Closing rolls back at once; a ROLLBACK would wait for every answer still due.
        pin->conn->close();
        return;
    }
    send(*pin->conn, statement);
    std::string restore = pin->ahead ? "SET autocommit=1" : "";
    const std::string idleBoundEnd = detail::scopeIdleBoundEnd(pin->conn->server());
    for (const std::string &sql : {restore, idleBoundEnd}) {
        if (sql.empty()) {
            continue;
        }
        try {
            send(*pin->conn, sql);
        } catch (const SqlException &) {
            // The transaction has ended as told; a session that keeps the scope's settings
            // is closed instead of going back to the pool.
            return;
        }
    }
    SqlPool::Instance().giveBack(std::move(pin->conn), pin->generation);
}

} // namespace toolkit
