// The process-wide pool of database connections and the '?'-template statement writer.
// The host calls SqlPool::Instance().Init(...) once before the first statement; every
// module of the process then shares the one pool, which is safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Util/SqlConnection.h"

namespace toolkit {

class TOOLKIT_SQL_API SqlPool {
public:
    using ConnectionFactory = std::function<std::unique_ptr<SqlConnection>()>;

    static SqlPool &Instance();

    // Arguments as SqlConnection's constructor takes them: host, port, database, user,
    // password, character set (default "utf8mb4") and, optionally, the socket path.
    // Connections are made when a statement first needs one; calling Init again drops
    // the idle connections and uses the new settings from then on.
    template <typename... Args>
    void Init(Args &&...args) {
        setFactory([options = options(), params = std::make_tuple(own(std::forward<Args>(args))...)]() {
            return std::apply(
                [&options](const auto &...a) { return std::make_unique<SqlConnection>(options, a...); }, params);
        });
    }

    // Timeouts, option files and protocol of the connections made after the next Init.
    void setOptions(const SqlConnectionOptions &options);
    SqlConnectionOptions options() const;

    // Most connections open at once (default 8); a statement waits for a free one.
    void setSize(int size);

    // Throws SqlException("SqlPool::checkInited", "数据库连接池未初始化") before Init.
    void checkInited() const;

    // Escapes `str` for a literal, on a pooled connection.
    std::string escape(const std::string &str);

    // Runs `sql` on a pooled connection after pinging it; see SqlConnection::query.
    // A connection whose ping or statement failed is closed, never reused.
    int64_t syncQuery(int64_t &rowId, SqlConnection::Rows &ret, const std::string &sql);

    template <typename Row>
    int64_t syncQuery(int64_t &rowId, std::vector<Row> &ret, const std::string &sql) {
        SqlConnection::Rows rows;
        int64_t affected = syncQuery(rowId, rows, sql);
        ret.clear();
        for (auto &row : rows) {
            ret.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
        }
        return affected;
    }

    SqlPool(const SqlPool &) = delete;
    SqlPool &operator=(const SqlPool &) = delete;

private:
    SqlPool();
    ~SqlPool();
    void setFactory(ConnectionFactory factory);

    // Texts are copied so that the settings outlive the caller's buffers.
    template <typename T>
    static auto own(T &&value) {
        if constexpr (std::is_convertible_v<T, std::string_view>) {
            return std::string(std::string_view(value));
        } else {
            return std::decay_t<T>(std::forward<T>(value));
        }
    }

    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// One statement: each '?' of the template, searched from behind the previous value, is
// replaced by the next bound value, escaped; values beyond the last mark are dropped.
// Shifting in a std::vector of rows runs the statement. With throwAble false a failure
// makes the run return -1 instead of throwing.
class SqlWriter {
public:
    SqlWriter(const char *sql, bool throwAble = true) : _sql(sql), _throwAble(throwAble) {}

    template <typename T>
    SqlWriter &operator<<(T &&value) {
        if (_failed) {
            return *this;
        }
        auto pos = _sql.find('?', _resume);
        if (pos == std::string::npos) {
            return *this;
        }
        try {
            std::string escaped = SqlPool::Instance().escape(toText(std::forward<T>(value)));
            _sql.replace(pos, 1, escaped);
            _resume = pos + escaped.size();
        } catch (SqlException &) {
            if (_throwAble) {
                throw;
            }
            _failed = true;
        }
        return *this;
    }

    template <typename Row>
    int64_t operator<<(std::vector<Row> &ret) {
        if (_failed) {
            return -1;
        }
        try {
            _affectedRows = SqlPool::Instance().syncQuery(_rowId, ret, _sql);
        } catch (SqlException &) {
            if (_throwAble) {
                throw;
            }
            return -1;
        }
        return _affectedRows;
    }

    int64_t getRowID() const { return _rowId; }
    int64_t getAffectedRows() const { return _affectedRows; }

private:
    template <typename T>
    static std::string toText(T &&value) {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, bool>) {
            return value ? "1" : "0";
        } else if constexpr (std::is_same_v<D, char>) {
            return std::string(1, value);
        } else if constexpr (std::is_integral_v<D>) {
            return std::to_string(value);
        } else if constexpr (std::is_same_v<D, std::string>) {
            return std::forward<T>(value);
        } else if constexpr (std::is_convertible_v<T, std::string_view>) {
            return std::string(std::string_view(value));
        } else {
            std::ostringstream os;
            os << value;
            return os.str();
        }
    }

    std::string _sql;
    std::string::size_type _resume = 0;
    bool _throwAble;
    bool _failed = false;
    int64_t _rowId = -1;
    int64_t _affectedRows = -1;
};

} // namespace toolkit
