#include "Util/SqlPool.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "PinnedSession.h"

namespace toolkit {

namespace {
const char kNotInitialised[] = "数据库连接池未初始化";
const char kCheckInited[] = "SqlPool::checkInited";

thread_local uint64_t t_statements = 0;
} // namespace

struct SqlPool::Impl {
    std::mutex mutex;
    ConnectionFactory factory;
    SqlConnectionOptions options;
    // Its capacity is always at least `size`, so giving a connection back never allocates.
    std::vector<std::unique_ptr<SqlConnection>> idle;
    std::size_t size = 8;
    uint64_t generation = 0; // Init starts a new one; older connections are closed when returned

    Impl() { idle.reserve(size); }

    // A connection on loan. It goes back to the pool only when keep() was called, so a
    // connection whose ping or statement failed (or threw anything) is closed.
    class Lease {
    public:
        Lease(Impl &pool, std::unique_ptr<SqlConnection> conn, uint64_t generation)
            : _pool(pool), _conn(std::move(conn)), _generation(generation) {}
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease() { _pool.giveBack(std::move(_conn), _generation, _keep); }
        SqlConnection *operator->() const { return _conn.get(); }
        void keep() { _keep = true; }

    private:
        Impl &_pool;
        std::unique_ptr<SqlConnection> _conn;
        uint64_t _generation;
        bool _keep = false;
    };

    // An idle connection, or a new one: nobody waits for another caller's statement. The
    // pool counts no open connections, so a connection that cannot be made costs no place.
    Lease take() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!factory) {
            throw SqlException(kCheckInited, kNotInitialised);
        }
        if (!idle.empty()) {
            auto conn = std::move(idle.back());
            idle.pop_back();
            return Lease(*this, std::move(conn), generation);
        }
        // Connecting can take seconds: outside the lock.
        ConnectionFactory make = factory;
        const uint64_t gen = generation;
        lock.unlock();
        return Lease(*this, make(), gen);
    }

    void giveBack(std::unique_ptr<SqlConnection> conn, uint64_t gen, bool keep) noexcept {
        std::unique_ptr<SqlConnection> closing = std::move(conn);
        if (!closing || !keep) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (gen == generation && idle.size() < size) {
            idle.push_back(std::move(closing));
        }
        // else closed on leaving, after the lock
    }
};

SqlPool &SqlPool::Instance() {
    static SqlPool pool;
    return pool;
}

SqlPool::SqlPool() : _impl(std::make_unique<Impl>()) {}

SqlPool::~SqlPool() = default;

void SqlPool::setFactory(ConnectionFactory factory) {
    // The idle list keeps its capacity (giving back must never allocate); its connections
    // close outside the lock.
    std::vector<std::unique_ptr<SqlConnection>> closing;
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        closing.reserve(_impl->idle.size());
        _impl->factory = std::move(factory);
        ++_impl->generation;
        std::move(_impl->idle.begin(), _impl->idle.end(), std::back_inserter(closing));
        _impl->idle.clear();
    }
}

void SqlPool::setOptions(const SqlConnectionOptions &options) {
    std::lock_guard<std::mutex> lock(_impl->mutex);
    _impl->options = options;
}

SqlConnectionOptions SqlPool::options() const {
    std::lock_guard<std::mutex> lock(_impl->mutex);
    return _impl->options;
}

void SqlPool::setSize(int size) {
    std::vector<std::unique_ptr<SqlConnection>> closing;
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->idle.reserve(static_cast<std::size_t>(std::max(0, size)));
        _impl->size = static_cast<std::size_t>(std::max(0, size));
        while (_impl->idle.size() > _impl->size) {
            closing.push_back(std::move(_impl->idle.back()));
            _impl->idle.pop_back();
        }
    }
}

void SqlPool::checkInited() const {
    std::lock_guard<std::mutex> lock(_impl->mutex);
    if (!_impl->factory) {
        throw SqlException(kCheckInited, kNotInitialised);
    }
}

std::unique_ptr<SqlConnection> SqlPool::lend(uint64_t &generation) {
    std::unique_lock<std::mutex> lock(_impl->mutex);
    if (!_impl->factory) {
        throw SqlException(kCheckInited, kNotInitialised);
    }
    generation = _impl->generation;
    if (!_impl->idle.empty()) {
        auto conn = std::move(_impl->idle.back());
        _impl->idle.pop_back();
        return conn;
    }
    ConnectionFactory make = _impl->factory;
    lock.unlock();
    return make();
}

void SqlPool::giveBack(std::unique_ptr<SqlConnection> conn, uint64_t generation) noexcept {
    _impl->giveBack(std::move(conn), generation, true);
}

uint64_t SqlPool::threadStatements() noexcept { return t_statements; }

void detail::countStatement() noexcept { ++t_statements; }

std::string SqlPool::escape(const std::string &str) {
    if (detail::PinnedSession *pin = detail::pinnedSession()) {
        return pin->conn->escape(str);
    }
    auto lease = _impl->take();
    std::string escaped = lease->escape(str);
    lease.keep();
    return escaped;
}

int64_t SqlPool::syncQuery(int64_t &rowId, SqlConnection::Rows &ret, const std::string &sql) {
    return syncQuery(rowId, ret, SqlStatement(sql));
}

int64_t SqlPool::syncQuery(int64_t &rowId, SqlConnection::Rows &ret, const SqlStatement &statement) {
    if (detail::PinnedSession *pin = detail::pinnedSession()) {
        int64_t affected = pin->run(rowId, ret, statement);
        ++t_statements;
        return affected;
    }
    auto lease = _impl->take();
    // The ping may reconnect into a session of other settings, so the text is made after it.
    lease->check();
    int64_t affected = lease->query(rowId, ret, lease->compose(statement));
    lease.keep();
    ++t_statements;
    return affected;
}

} // namespace toolkit
