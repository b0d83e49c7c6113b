#include "Util/SqlPool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace toolkit {

namespace {
const char kNotInitialised[] = "数据库连接池未初始化";
const char kCheckInited[] = "SqlPool::checkInited";
} // namespace

struct SqlPool::Impl {
    std::mutex mutex;
    std::condition_variable released;
    ConnectionFactory factory;
    SqlConnectionOptions options;
    std::vector<std::unique_ptr<SqlConnection>> idle;
    int open = 0; // made and not yet closed, idle or in use
    int size = 8;
    uint64_t generation = 0; // Init starts a new one; older connections are closed when returned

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

    Lease take() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!factory) {
            throw SqlException(kCheckInited, kNotInitialised);
        }
        released.wait(lock, [this] { return !idle.empty() || open < size; });
        if (!idle.empty()) {
            auto conn = std::move(idle.back());
            idle.pop_back();
            return Lease(*this, std::move(conn), generation);
        }
        // Connecting can take seconds: do it outside the lock, holding a place.
        ++open;
        ConnectionFactory make = factory;
        uint64_t gen = generation;
        lock.unlock();
        std::unique_ptr<SqlConnection> conn;
        try {
            conn = make();
        } catch (...) {
            giveBack(nullptr, gen, false);
            throw;
        }
        return Lease(*this, std::move(conn), gen);
    }

    void giveBack(std::unique_ptr<SqlConnection> conn, uint64_t gen, bool keep) {
        std::unique_ptr<SqlConnection> closing;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (conn && keep && gen == generation && static_cast<int>(idle.size()) < size) {
                idle.push_back(std::move(conn));
            } else {
                closing = std::move(conn);
                --open;
            }
        }
        released.notify_one();
    }
};

SqlPool &SqlPool::Instance() {
    static SqlPool pool;
    return pool;
}

SqlPool::SqlPool() : _impl(std::make_unique<Impl>()) {}

SqlPool::~SqlPool() = default;

void SqlPool::setFactory(ConnectionFactory factory) {
    std::vector<std::unique_ptr<SqlConnection>> closing;
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->factory = std::move(factory);
        ++_impl->generation;
        _impl->open -= static_cast<int>(_impl->idle.size());
        closing.swap(_impl->idle);
    }
    _impl->released.notify_all();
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
        _impl->size = std::max(1, size);
        while (static_cast<int>(_impl->idle.size()) > _impl->size) {
            closing.push_back(std::move(_impl->idle.back()));
            _impl->idle.pop_back();
            --_impl->open;
        }
    }
    _impl->released.notify_all();
}

void SqlPool::checkInited() const {
    std::lock_guard<std::mutex> lock(_impl->mutex);
    if (!_impl->factory) {
        throw SqlException(kCheckInited, kNotInitialised);
    }
}

std::string SqlPool::escape(const std::string &str) {
    auto lease = _impl->take();
    std::string escaped = lease->escape(str);
    lease.keep();
    return escaped;
}

int64_t SqlPool::syncQuery(int64_t &rowId, SqlConnection::Rows &ret, const std::string &sql) {
    auto lease = _impl->take();
    lease->check();
    int64_t affected = lease->query(rowId, ret, sql);
    lease.keep();
    return affected;
}

} // namespace toolkit
