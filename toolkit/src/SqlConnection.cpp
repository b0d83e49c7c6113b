#include "Util/SqlConnection.h"

#include <mutex>

#include <mysql.h>

namespace toolkit {

namespace {

std::once_flag g_clientLibraryOnce;

// mysql_library_init is not thread-safe and must run before the first mysql_init.
void initClientLibrary() {
    std::call_once(g_clientLibraryOnce, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
            throw SqlException("mysql_library_init", "the MySQL client library could not be initialised");
        }
    });
}

const char *orNull(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

SqlException::SqlException(const std::string &sql, const std::string &err, unsigned int errorCode)
    : _sql(sql), _err(err), _errorCode(errorCode) {}

SqlException::~SqlException() = default;

const char *SqlException::what() const noexcept { return _err.c_str(); }

const std::string &SqlException::getSql() const noexcept { return _sql; }

unsigned int SqlException::getErrorCode() const noexcept { return _errorCode; }

struct SqlConnection::Handle {
    MYSQL *mysql = nullptr;
    ~Handle() {
        if (mysql) {
            mysql_close(mysql);
        }
    }
};

SqlConnection::SqlConnection(const std::string &host, unsigned short port, const std::string &database,
                             const std::string &user, const std::string &password, const std::string &character,
                             const std::string &socket)
    : SqlConnection(SqlConnectionOptions{}, host, port, database, user, password, character, socket) {}

SqlConnection::SqlConnection(const SqlConnectionOptions &options, const std::string &host, unsigned short port,
                             const std::string &database, const std::string &user, const std::string &password,
                             const std::string &character, const std::string &socket)
    : _handle(std::make_unique<Handle>()) {
    initClientLibrary();
    MYSQL *mysql = mysql_init(nullptr);
    if (!mysql) {
        throw SqlException("mysql_init", "out of memory");
    }
    _handle->mysql = mysql;

    my_bool reconnect = 1;
    unsigned int connectTimeout = options.connectTimeout;
    unsigned int readTimeout = options.readTimeout;
    unsigned int writeTimeout = options.writeTimeout;
    bool ok = mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect) == 0 &&
              mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) == 0 &&
              mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout) == 0 &&
              mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout) == 0 &&
              mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, character.c_str()) == 0;
    if (ok && !options.optionGroup.empty()) {
        ok = mysql_optionsv(mysql, MYSQL_READ_DEFAULT_GROUP, options.optionGroup.c_str()) == 0 &&
             (options.optionFile.empty() ||
              mysql_optionsv(mysql, MYSQL_READ_DEFAULT_FILE, options.optionFile.c_str()) == 0);
    }
    if (ok && !options.protocol.empty()) {
        unsigned int protocol;
        if (options.protocol == "tcp") {
            protocol = MYSQL_PROTOCOL_TCP;
        } else if (options.protocol == "socket") {
            protocol = MYSQL_PROTOCOL_SOCKET;
        } else {
            throw SqlException("mysql_options", "unknown protocol " + options.protocol);
        }
        ok = mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol) == 0;
    }
    if (!ok) {
        throw SqlException("mysql_options", mysql_error(mysql), mysql_errno(mysql));
    }
    // The character set given as an option is applied at the handshake and again on
    // every automatic reconnect; an unknown one makes the connect fail.
    if (!mysql_real_connect(mysql, orNull(host), orNull(user), orNull(password), orNull(database), port, orNull(socket),
                            0)) {
        throw SqlException("mysql_real_connect", mysql_error(mysql), mysql_errno(mysql));
    }
    // An option file read while connecting may name another default-character-set; the one
    // asked for must win, or texts would be stored in the wrong encoding. Set this way it is
    // kept across reconnects.
    if (character != mysql_character_set_name(mysql) && mysql_set_character_set(mysql, character.c_str()) != 0) {
        throw SqlException("mysql_set_character_set", mysql_error(mysql), mysql_errno(mysql));
    }
}

SqlConnection::~SqlConnection() = default;

void SqlConnection::check() {
    if (mysql_ping(_handle->mysql) != 0) {
        throw SqlException("mysql_ping", "MYSQL连接异常!", mysql_errno(_handle->mysql));
    }
}

namespace {

struct FreeResult {
    void operator()(MYSQL_RES *res) const noexcept { mysql_free_result(res); }
};
using Result = std::unique_ptr<MYSQL_RES, FreeResult>;

} // namespace

int64_t SqlConnection::query(int64_t &rowId, Rows &ret, const std::string &sql) {
    MYSQL *mysql = _handle->mysql;
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
        throw SqlException(sql, mysql_error(mysql), mysql_errno(mysql));
    }
    Rows rows;
    if (Result res{mysql_store_result(mysql)}) {
        unsigned int fields = mysql_num_fields(res.get());
        while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
            std::vector<std::string> cells;
            cells.reserve(fields);
            for (unsigned int i = 0; i < fields; ++i) {
                cells.emplace_back(row[i] ? row[i] : "");
            }
            rows.push_back(std::move(cells));
        }
    } else if (mysql_field_count(mysql) != 0) {
        throw SqlException(sql, mysql_error(mysql), mysql_errno(mysql));
    }
    rowId = static_cast<int64_t>(mysql_insert_id(mysql));
    ret.swap(rows);
    return static_cast<int64_t>(mysql_affected_rows(mysql));
}

namespace {

// Escapes `str` onto the end of `out`, for the session of `mysql`.
void appendEscaped(MYSQL *mysql, std::string &out, const std::string &str) {
    const std::string::size_type at = out.size();
    out.resize(at + str.size() * 2 + 1);
    unsigned long length = mysql_real_escape_string(mysql, out.data() + at, str.data(), str.size());
    if (length == static_cast<unsigned long>(-1)) {
        out.resize(at);
        throw SqlException("mysql_real_escape_string", "the value cannot be escaped in the connection's character set");
    }
    out.resize(at + length);
}

} // namespace

std::string SqlConnection::escape(const std::string &str) {
    std::string out;
    appendEscaped(_handle->mysql, out, str);
    return out;
}

std::string SqlConnection::compose(const SqlStatement &statement) {
    const std::string &sql = statement.sql();
    std::string text;
    text.reserve(sql.size() + 64);
    std::string::size_type from = 0;
    for (const SqlStatement::Value &value : statement.values()) {
        text.append(sql, from, value.mark - from);
        if (value.kind == SqlStatement::Kind::Text) {
            appendEscaped(_handle->mysql, text, value.text);
        } else {
            text += value.text;
        }
        from = value.mark + 1;
    }
    text.append(sql, from, std::string::npos);
    return text;
}

} // namespace toolkit
