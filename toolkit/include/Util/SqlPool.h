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
            return std::apply([&options](const auto &...a) { return std::make_unique<SqlConnection>(options, a...); },
                              params);
        });
    }

    // Timeouts, option files and protocol of the connections made after the next Init.
    void setOptions(const SqlConnectionOptions &options);
    SqlConnectionOptions options() const;

    // Most idle connections kept for later statements (default 8). A statement never waits
    // for another: it takes an idle connection or the pool makes one, however many are open.
    void setSize(int size);

    // Throws SqlException("SqlPool::checkInited", "数据库连接池未初始化") before Init.
    void checkInited() const;

    // Escapes `str` for a literal, on a pooled connection.
    std::string escape(const std::string &str);

    // Runs `sql` on a pooled connection after pinging it; see SqlConnection::query.
    // A connection whose ping or statement failed is closed, never reused. Inside a
    // transaction scope of the calling thread, on the scope's connection instead
    // (Util/SqlTransaction.h).
    int64_t syncQuery(int64_t &rowId, SqlConnection::Rows &ret, const std::string &sql);

    // The same for a bound statement, whose text is composed on that connection after the
    // ping (SqlConnection::compose); a failure's getSql() is the text as it was sent.
    int64_t syncQuery(int64_t &rowId, SqlConnection::Rows &ret, const SqlStatement &statement);

    template <typename Row>
    int64_t syncQuery(int64_t &rowId, std::vector<Row> &ret, const std::string &sql) {
        return intoRows(rowId, ret, sql);
    }

    template <typename Row>
    int64_t syncQuery(int64_t &rowId, std::vector<Row> &ret, const SqlStatement &statement) {
        return intoRows(rowId, ret, statement);
    }

    // The statements the calling thread has run through the pool without an error, inside
    // transaction scopes or not. A host tells from it how far a failed store came. This
    // layer's addition, as SqlTransaction is.
    static uint64_t threadStatements() noexcept;

    SqlPool(const SqlPool &) = delete;
    SqlPool &operator=(const SqlPool &) = delete;

private:
    friend class SqlTransaction;

    SqlPool();
    ~SqlPool();
    void setFactory(ConnectionFactory factory);
    // A connection for a transaction scope, outside the idle list until given back.
    std::unique_ptr<SqlConnection> lend(uint64_t &generation);
    void giveBack(std::unique_ptr<SqlConnection> conn, uint64_t generation) noexcept;

    template <typename Row, typename Statement>
    int64_t intoRows(int64_t &rowId, std::vector<Row> &ret, const Statement &statement) {
        SqlConnection::Rows rows;
        int64_t affected = syncQuery(rowId, rows, statement);
        std::vector<Row> out;
        out.reserve(rows.size());
        for (auto &row : rows) {
            out.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
        }
        ret.swap(out);
        return affected;
    }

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
// replaced by the next bound value (texts escaped, integers in decimal); values beyond the
// last mark are dropped. Binding only records the value; shifting in a std::vector of rows
// runs the statement, composed on the connection that runs it. With throwAble false a
// failure makes the run return -1 instead of throwing.
class SqlWriter {
public:
    SqlWriter(const char *sql, bool throwAble = true) : _statement(sql), _throwAble(throwAble) {}

    template <typename T>
    SqlWriter &operator<<(T &&value) {
        if (_failed || !_statement.hasMark()) {
            return *this;
        }
        if (!_checked) {
            // An uninitialised pool fails the first value bound, before a statement exists.
            try {
                SqlPool::Instance().checkInited();
            } catch (SqlException &) {
                if (_throwAble) {
                    throw;
                }
                _failed = true;
                return *this;
            }
            _checked = true;
        }
        bind(std::forward<T>(value));
        return *this;
    }

    template <typename Row>
    int64_t operator<<(std::vector<Row> &ret) {
        if (_failed) {
            return -1;
        }
        try {
            _affectedRows = SqlPool::Instance().syncQuery(_rowId, ret, _statement);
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
    using Kind = SqlStatement::Kind;

    template <typename T>
    void bind(T &&value) {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, bool>) {
            _statement.bind(Kind::Integer, value ? "1" : "0");
        } else if constexpr (std::is_same_v<D, char>) {
            _statement.bind(Kind::Text, std::string(1, value));
        } else if constexpr (std::is_integral_v<D>) {
            _statement.bind(Kind::Integer, std::to_string(value));
        } else if constexpr (std::is_same_v<D, std::string>) {
            _statement.bind(Kind::Text, std::forward<T>(value));
        } else if constexpr (std::is_convertible_v<T, std::string_view>) {
            _statement.bind(Kind::Text, std::string(std::string_view(value)));
        } else {
            std::ostringstream os;
            os << value;
            _statement.bind(Kind::Text, os.str());
        }
    }

    SqlStatement _statement;
    bool _throwAble;
    bool _checked = false;
    bool _failed = false;
    int64_t _rowId = -1;
    int64_t _affectedRows = -1;
};

} // namespace toolkit
