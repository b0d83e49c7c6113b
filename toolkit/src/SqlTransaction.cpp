#include "Util/SqlTransaction.h"

#include "PinnedSession.h"
#include "Util/SqlPool.h"

namespace toolkit {

namespace detail {

namespace {

const char kEarlierFailure[] = "not run: an earlier statement of this transaction failed";

thread_local PinnedSession *t_pinned = nullptr;

// Marks the scope failed unless the statement got through.
class FailureGuard {
public:
    explicit FailureGuard(PinnedSession &pin) : _pin(pin) {}
    FailureGuard(const FailureGuard &) = delete;
    FailureGuard &operator=(const FailureGuard &) = delete;
    ~FailureGuard() { _pin.failed = _pin.failed || !_done; }
    void done() { _done = true; }

private:
    PinnedSession &_pin;
    bool _done = false;
};

} // namespace

PinnedSession *&pinnedSession() noexcept { return t_pinned; }

int64_t PinnedSession::run(int64_t &rowId, SqlConnection::Rows &ret, const std::string &sql) {
    if (failed) {
        throw SqlException(sql, kEarlierFailure);
    }
    FailureGuard guard(*this);
    int64_t affected = conn->query(rowId, ret, sql);
    guard.done();
    return affected;
}

int64_t PinnedSession::run(int64_t &rowId, SqlConnection::Rows &ret, const SqlStatement &statement) {
    if (failed) {
        throw SqlException(statement.sql(), kEarlierFailure);
    }
    FailureGuard guard(*this);
    int64_t affected = conn->query(rowId, ret, conn->compose(statement));
    guard.done();
    return affected;
}

} // namespace detail

namespace {

const char kNested[] = "a transaction scope is open on this thread already";
const char kEnded[] = "the transaction scope has ended";

void send(SqlConnection &conn, const char *sql) {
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
    if (isolation == Isolation::Serializable) {
        // For the next transaction only; the session keeps its own level.
        send(*pin->conn, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
        send(*pin->conn, "START TRANSACTION");
    } else {
        send(*pin->conn, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    }
    _pin = std::move(pin);
    detail::pinnedSession() = _pin.get();
}

SqlTransaction::~SqlTransaction() {
    if (!_pin) {
        return;
    }
    try {
        end("ROLLBACK");
    } catch (const SqlException &) {
        // The connection is closed already, and the server rolls back what it loses.
    }
}

bool SqlTransaction::active() const noexcept { return _pin != nullptr; }

void SqlTransaction::commit() { end("COMMIT"); }

void SqlTransaction::rollback() { end("ROLLBACK"); }

void SqlTransaction::end(const char *statement) {
    if (!_pin) {
        throw SqlException(statement, kEnded);
    }
    // The scope ends whatever happens below; a connection that throws is closed with `pin`.
    std::unique_ptr<detail::PinnedSession> pin = std::move(_pin);
    if (detail::pinnedSession() == pin.get()) {
        detail::pinnedSession() = nullptr;
    }
    if (pin->failed && std::string(statement) == "COMMIT") {
        throw SqlException(statement, detail::kEarlierFailure);
    }
    send(*pin->conn, statement);
    SqlPool::Instance().giveBack(std::move(pin->conn), pin->generation);
}

} // namespace toolkit
