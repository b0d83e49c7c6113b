// One MariaDB/MySQL client connection and the exception type of the SQL layer.
// A connection is used by one thread at a time; SqlPool hands them out.
// mysql.h stays out of this header so that users of the layer need only its include path.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define TOOLKIT_SQL_API
#else
#define TOOLKIT_SQL_API __attribute__((visibility("default")))
#endif

namespace toolkit {

class SqlStatement;

namespace detail {
struct Server;
}

// Thrown for every failure of the layer. what() is the error text (the server's or
// the client's text, or the layer's own message); getSql() the statement that failed
// or, for a failed check, the check's name ("SqlPool::checkInited", "mysql_ping"), and
// empty when no statement was involved (a connection that could not be made); getCall()
// the client call that failed ("mysql_real_connect", "mysql_ping", ...), empty for a
// statement the server refused. This layer's addition, as getErrorCode() and kind() are.
// getErrorCode() is the client's mysql_errno() for the failure (1062 for a duplicate
// key, 2013 for a connection lost during a query, ...), 0 when the client library
// reported none, as for an uninitialised pool. An external SQL layer need not offer it,
// so liborlo_core, which must build against one, never uses it.
// The members are those of release 0.1.0, whose programs allocate and copy the exception
// with their own code: the call and the kind are kept behind the text in `_err`, past a
// NUL, which ends what() as it always did.
class TOOLKIT_SQL_API SqlException : public std::exception {
public:
    // What became of the statement, which decides what a caller does next. A caller acts
    // on this, never on a text or a statement's name.
    enum class Kind {
        // On this side, nothing reached the server: a pool not initialised, a scope misused,
        // an option or a value the client cannot take, no memory.
        Local,
        // No session could be made (mysql_real_connect): the server was not reached, refused
        // the account or the database, or is too old. Nothing was sent.
        NoServer,
        // The check before a statement found the session lost and could make no new one
        // (getSql() is "mysql_ping"), or the session had been closed after it was lost:
        // the statement was not sent.
        SessionLost,
        // The session of a transaction scope was lost under one of its statements: the
        // server drops the open transaction with it, and nothing the scope did is kept.
        ScopeLost,
        // The session was lost while a statement that takes effect by itself was on its
        // way (one outside a transaction scope, a scope's COMMIT or ROLLBACK): the server
        // may have applied it.
        InDoubt,
        // The server refused the statement and applied nothing of it; the session goes on.
        Refused,
        // Refused because another transaction was in the way (SqlTransaction::isConflict):
        // the same work tried again may succeed.
        Conflict,
        // A new session could not be set up as the layer needs it (its character set,
        // sql_mode or limits), and was closed.
        SetUp,
    };

    // Of a failure made by the caller: Local without a number, else Refused, or Conflict
    // for a number SqlTransaction::isConflict takes.
    SqlException(const std::string &sql, const std::string &err, unsigned int errorCode = 0);
    SqlException(const std::string &sql, const std::string &err, unsigned int errorCode, const std::string &call);
    SqlException(const std::string &sql, const std::string &err, unsigned int errorCode, const std::string &call,
                 Kind kind);
    // The same failure, of another kind.
    SqlException(const SqlException &e, Kind kind);
    ~SqlException() override;
    const char *what() const noexcept override;
    const std::string &getSql() const noexcept;
    unsigned int getErrorCode() const noexcept;
    std::string getCall() const;
    Kind kind() const noexcept;

private:
    std::string _sql;
    std::string _err;
    unsigned int _errorCode;
};

// What every connection is made with besides the server and the credentials. A host sets
// them on the pool before Init (SqlPool::setOptions); Init keeps a copy for its connections.
struct SqlConnectionOptions {
    // Seconds. A call on a server that stops answering fails within connectTimeout +
    // readTimeout (a ping that waits its read timeout, then a new connection that waits its
    // connect timeout), 30 s with these values. A statement the server is slow to end is
    // ended by the server itself where it can, a quarter of readTimeout before the client
    // gives up (half a second at least), so that its answer arrives in time on a busy
    // machine: a statement at readTimeout - max(0.5 s, readTimeout / 4), 15 s with these
    // values (MariaDB: any statement; MySQL: a SELECT only, so on MySQL a write held back
    // otherwise, by a trigger say, may still be applied after the client gave up), and lock
    // waits (for a row, and for a table or the global read lock) half a second before that in
    // whole seconds, 14 s, failing with 1205 and nothing applied. An open transaction scope
    // left idle for readTimeout + 2 s is rolled back by the server, which releases its locks.
    // The read timeout is at least kMinReadTimeout; no timeout may be 0 (no limit). Writes
    // wait writeTimeout at most.
    unsigned connectTimeout = 10;
    unsigned readTimeout = 20;
    unsigned writeTimeout = 20;
    static constexpr unsigned kMinReadTimeout = 2;
    // Option files read by the client library when connecting, as the mariadb client
    // reads them. The server, the credentials and the character set given to the
    // connection win over them; so do autocommit, reconnect and the limits above, which the
    // layer sets on every session after the files and init commands had their say. The
    // client library takes a connect-timeout from the files over the one above: a host
    // that reads option files itself leaves that line out. No group: no file is read. A
    // group reads [client] and [group] of `optionFile`, or of the client's default files
    // when `optionFile` is empty.
    std::string optionFile;
    std::string optionGroup;
    // "tcp" or "socket"; empty lets the client choose by the host.
    std::string protocol;
};

// A connection opened at construction (throws SqlException with the client's text if it
// cannot be made, or naming the oldest supported version for an older server, or naming
// utf8mb4 for a character set that is not it, before connecting). With host
// "localhost" the client uses a Unix socket: `socket` when given, else the client's
// default. Every session, the first and each one check() makes again, is set up before a
// value is escaped for it: the character set is set through the client API and read back
// from the server, which must read statements in the set the values are escaped for (else
// SqlException naming both sets); autocommit is switched on, STRICT_ALL_TABLES is added to
// the session's sql_mode and read back (a value a column cannot hold fails its statement),
// and the limits of SqlConnectionOptions are set. A session whose set-up failed is closed. The client library
// never reconnects by itself, whatever an option file says, so a statement is never sent
// again on a new session; the layer keeps no other session state (no transactions,
// prepared statements or variables of its own) across a new session.
// Given: the password passed is the password even when empty (typed so at a prompt).
// Otherwise an empty one leaves the password to the option files. An argument of its own,
// not a member of SqlConnectionOptions, whose layout programs built on release 0.1.0 share.
enum class PasswordGiven : bool { No, Yes };

class TOOLKIT_SQL_API SqlConnection {
public:
    using Rows = std::vector<std::vector<std::string>>;

    SqlConnection(const std::string &host, unsigned short port, const std::string &database, const std::string &user,
                  const std::string &password, const std::string &character = "utf8mb4",
                  const std::string &socket = "");
    // Empty host, user, password, database or socket and port 0 leave the value to the
    // option files, or to the client's default.
    SqlConnection(const SqlConnectionOptions &options, const std::string &host, unsigned short port,
                  const std::string &database, const std::string &user, const std::string &password,
                  const std::string &character = "utf8mb4", const std::string &socket = "");
    SqlConnection(const SqlConnectionOptions &options, const std::string &host, unsigned short port,
                  const std::string &database, const std::string &user, const std::string &password,
                  const std::string &character, const std::string &socket, PasswordGiven given);
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;

    // Whether a connection in `character` passes UTF-8 text unchanged: utf8mb4 only, in any
    // case. The constructor refuses any other set before connecting.
    static bool carriesUtf8(const std::string &character) noexcept;
    SqlConnection &operator=(const SqlConnection &) = delete;

    // Pings the server and makes a new session when the old one is gone; throws
    // SqlException("mysql_ping", "MYSQL连接异常!") with the number of the ping's error when
    // no new connection can be made, or the set-up's own exception when the new session
    // fails it.
    void check();

    // Sends `sql` as it stands, with its length. On success `ret` is replaced by the
    // result rows (NULL as "", every other cell with all its bytes), `rowId` set to the last
    // insert id, and the affected rows are returned. On failure throws with the server's
    // text and leaves `ret` untouched. A session lost under the statement fails it with the
    // client's text and number and is closed (check() makes a new one); when the client
    // stopped waiting after the read timeout the text says the statement may have been
    // applied (number 2013).
    int64_t query(int64_t &rowId, Rows &ret, const std::string &sql);

    // query() in two halves, for statements that travel without waiting for each other:
    // send() puts `sql` on its way; receive() reads the answer of the oldest statement sent
    // and not yet answered, whose text `sql` is, with query()'s results and failures. Only
    // one statement per text, as query(): the session never runs several from one.
    void send(const std::string &sql);
    int64_t receive(int64_t &rowId, Rows &ret, const std::string &sql);

    // Closes the session without waiting for answers still due; check() makes a new one.
    void close() noexcept;

    // The client's escaping for this connection's session (its character set, and quotes
    // doubled instead of backslashed when the server runs with NO_BACKSLASH_ESCAPES).
    std::string escape(const std::string &str);

    // The text of `statement` for this session: each bound text escaped as above, each
    // integer as its decimal digits, in place of its mark. Call it after check(), which
    // may have made a new session.
    std::string compose(const SqlStatement &statement);

    // The flavour of the current session's server as the layer tells it: "MariaDB" or "MySQL".
    std::string serverFlavour() const;

    // The server of the current session, as it described itself. Layer-internal.
    const detail::Server &server() const;
    const SqlConnectionOptions &options() const;

private:
    struct Handle;
    std::unique_ptr<Handle> _handle;
};

// A statement template and the values bound to its '?' marks. Binding only records a
// value; SqlConnection::compose makes the text on the connection that runs it, because
// how a text must be escaped depends on that session.
class SqlStatement {
public:
    enum class Kind { Text, Integer };
    struct Value {
        std::string::size_type mark; // of the template
        Kind kind;
        std::string text; // an integer's decimal digits, or the text as bound
    };

    explicit SqlStatement(std::string sql) : _sql(std::move(sql)) {}

    // Whether a mark is left behind the previous bound one. Marks are searched in the
    // template only, so a '?' inside a bound value is never taken for one.
    bool hasMark() const { return _sql.find('?', _resume) != std::string::npos; }

    // Binds `text` to the next mark; drops it and returns false when no mark is left.
    bool bind(Kind kind, std::string text) {
        auto mark = _sql.find('?', _resume);
        if (mark == std::string::npos) {
            return false;
        }
        _values.push_back(Value{mark, kind, std::move(text)});
        _resume = mark + 1;
        return true;
    }

    const std::string &sql() const { return _sql; }
    const std::vector<Value> &values() const { return _values; }

private:
    std::string _sql;
    std::string::size_type _resume = 0;
    std::vector<Value> _values;
};

} // namespace toolkit
