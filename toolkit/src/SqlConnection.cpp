#include "Util/SqlConnection.h"

#include "Server.h"
#include "SqlTesting.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <errmsg.h>
#include <mysql.h>

namespace toolkit {

namespace {

std::once_flag g_clientLibraryOnce;

// mysql_library_init is not thread-safe and must run before the first mysql_init.
void initClientLibrary() {
    std::call_once(g_clientLibraryOnce, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
            throw SqlException("", "the MySQL client library could not be initialised", 0, "mysql_library_init");
        }
    });
}

const char *orNull(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

namespace {

// The client's numbers for a session that ended under a call.
bool connectionLost(unsigned int code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED;
}

SqlException::Kind kindOfNumber(unsigned int code) {
    if (code == 0) {
        return SqlException::Kind::Local;
    }
    if (detail::isConflict(code)) {
        return SqlException::Kind::Conflict;
    }
    if (connectionLost(code)) {
        return SqlException::Kind::InDoubt;
    }
    // The client's own numbers: it failed before the server had the statement.
    return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR ? SqlException::Kind::Local : SqlException::Kind::Refused;
}

// Behind the NUL that ends what(): the kind as one letter, then the call.
constexpr char kFirstKind = 'a';

} // namespace

SqlException::SqlException(const std::string &sql, const std::string &err, unsigned int errorCode)
    : SqlException(sql, err, errorCode, "") {}

SqlException::SqlException(const std::string &sql, const std::string &err, unsigned int errorCode,
                           const std::string &call)
    : SqlException(sql, err, errorCode, call, kindOfNumber(errorCode)) {}

// A text holding a NUL showed only up to it in what(); it is kept so, and the NUL ends it.
SqlException::SqlException(const std::string &sql, const std::string &err, unsigned int errorCode,
                           const std::string &call, Kind kind)
    : _sql(sql), _err(err.substr(0, err.find('\0'))), _errorCode(errorCode) {
    _err += '\0';
    _err += static_cast<char>(kFirstKind + static_cast<char>(kind));
    _err += call;
}

SqlException::SqlException(const SqlException &e, Kind kind)
    : SqlException(e.getSql(), e.what(), e.getErrorCode(), e.getCall(), kind) {}

SqlException::~SqlException() = default;

const char *SqlException::what() const noexcept { return _err.c_str(); }

const std::string &SqlException::getSql() const noexcept { return _sql; }

unsigned int SqlException::getErrorCode() const noexcept { return _errorCode; }

std::string SqlException::getCall() const {
    const std::size_t end = _err.find('\0');
    return end == std::string::npos || end + 2 > _err.size() ? std::string() : _err.substr(end + 2);
}

SqlException::Kind SqlException::kind() const noexcept {
    const std::size_t end = _err.find('\0');
    return end == std::string::npos || end + 1 >= _err.size()
               ? kindOfNumber(_errorCode)
               : static_cast<Kind>(static_cast<unsigned char>(_err[end + 1] - kFirstKind));
}

namespace {

struct FreeResult {
    void operator()(MYSQL_RES *res) const noexcept { mysql_free_result(res); }
};
using Result = std::unique_ptr<MYSQL_RES, FreeResult>;

// Sends a statement and takes its whole result. False when sending, storing or the result's
// absence where the statement has columns failed; the client's error then says why.
bool exchange(MYSQL *mysql, const char *sql, std::size_t size, Result &res) {
    if (mysql_real_query(mysql, sql, size) != 0) {
        return false;
    }
    res.reset(mysql_store_result(mysql));
    return res || mysql_field_count(mysql) == 0;
}

// The server calls utf8 utf8mb3; the client may still use the old name.
std::string canonicalSet(std::string name) { return name == "utf8" ? "utf8mb3" : name; }

// A session that could not be set up as the layer needs it, whatever the client's number.
SqlException setUpFailure(const std::string &sql, const std::string &err, unsigned int code = 0,
                          const std::string &call = "") {
    return SqlException(sql, err, code, call, SqlException::Kind::SetUp);
}

const char kProveSession[] = "SELECT @@character_set_client, @@character_set_connection, @@sql_mode";

// Whether `modes` (the server's comma-separated sql_mode) holds `mode`.
bool hasMode(const std::string &modes, const std::string &mode) {
    return ("," + modes + ",").find("," + mode + ",") != std::string::npos;
}

std::function<void(SqlConnection &)> g_setUpHook;

} // namespace

void testing::setSessionSetUpHook(std::function<void(SqlConnection &)> hook) { g_setUpHook = std::move(hook); }

struct SqlConnection::Handle {
    SqlConnection *owner = nullptr;
    SqlConnectionOptions options;
    PasswordGiven passwordGiven = PasswordGiven::No;
    std::string host, database, user, password, character, socket;
    unsigned short port = 0;
    MYSQL *mysql = nullptr;
    detail::Server server{};

    ~Handle() { close(); }

    void close() noexcept {
        if (mysql) {
            mysql_close(mysql);
            mysql = nullptr;
        }
    }

    // A new session, or false with the client's number in `code` when the server cannot be
    // reached; a session that is reached but cannot be set up as below throws, closed.
    bool open(unsigned int &code) {
        close();
        mysql = mysql_init(nullptr);
        if (!mysql) {
            throw SqlException("", "out of memory", 0, "mysql_init");
        }
        applyOptions();
        const char *pass = passwordGiven == PasswordGiven::Yes ? password.c_str() : orNull(password);
        if (!mysql_real_connect(mysql, orNull(host), orNull(user), pass, orNull(database), port, orNull(socket), 0)) {
            code = mysql_errno(mysql);
            return false;
        }
        struct CloseUnlessReady {
            Handle &handle;
            bool ready = false;
            ~CloseUnlessReady() {
                if (!ready) {
                    handle.close();
                }
            }
        } guard{*this};
        server = detail::identify(ask());
        setUp();
        if (g_setUpHook) {
            g_setUpHook(*owner);
        }
        verify();
        guard.ready = true;
        return true;
    }

    // What the connection is made with. The option files named here are read only at
    // connect, and win over these values, so setUp() says the last word after it.
    void applyOptions() {
        my_bool reconnect = 0;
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
                throw SqlException("", "unknown protocol " + options.protocol, 0, "mysql_options");
            }
            ok = mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol) == 0;
        }
        if (!ok) {
            throw SqlException("", mysql_error(mysql), mysql_errno(mysql), "mysql_options", SqlException::Kind::Local);
        }
    }

    // The session's settings, after the option files, init_connect and init commands. The
    // layer reconnects itself, before composing: the client's own reconnect (an option
    // file's reconnect=1) would send a text composed for the old session to a new one,
    // without any of these settings.
    void setUp() {
        my_bool reconnect = 0;
        if (mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect) != 0) {
            throw setUpFailure("", mysql_error(mysql), mysql_errno(mysql), "mysql_options");
        }
        if (mysql_set_character_set(mysql, character.c_str()) != 0) {
            throw setUpFailure("", mysql_error(mysql), mysql_errno(mysql), "mysql_set_character_set");
        }
        run(detail::sessionSettings(server, options));
    }

    // The flavour is asked of the server, not read from the greeting's version text, which
    // a proxy may rewrite and MariaDB's --version sets at will.
    detail::ServerAnswer ask() {
        const char *sql = detail::kIdentifyServer;
        Result res;
        if (!exchange(mysql, sql, std::strlen(sql), res)) {
            throw setUpFailure(sql, mysql_error(mysql), mysql_errno(mysql));
        }
        MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
        if (!row || mysql_num_fields(res.get()) != detail::kIdentifyServerColumns ||
            std::find(row, row + detail::kIdentifyServerColumns, nullptr) != row + detail::kIdentifyServerColumns) {
            throw setUpFailure(sql, "no row", mysql_errno(mysql));
        }
        return detail::answerOf(row);
    }

    void run(const std::string &sql) {
        Result discard;
        if (!exchange(mysql, sql.data(), sql.size(), discard)) {
            throw setUpFailure(sql, mysql_error(mysql), mysql_errno(mysql));
        }
    }

    // The server decides how it reads a statement's bytes: a handshake it ignores,
    // init_connect or an option file's init-command may have given the session another
    // character set than the client escapes for, without the client hearing of it. So the
    // set is read back, the strict mode beside it, and the client's own reconnect flag too.
    void verify() {
        my_bool reconnect = 1;
        if (mysql_get_optionv(mysql, MYSQL_OPT_RECONNECT, &reconnect) != 0 || reconnect) {
            throw setUpFailure("", "the client library would reconnect by itself", 0, "mysql_options");
        }
        Result res;
        if (!exchange(mysql, kProveSession, sizeof kProveSession - 1, res)) {
            throw setUpFailure(kProveSession, mysql_error(mysql), mysql_errno(mysql));
        }
        MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
        if (!row || mysql_num_fields(res.get()) != 3) {
            throw setUpFailure(kProveSession, "no row", mysql_errno(mysql));
        }
        // The client follows a change the server reports, so its own set is checked too:
        // the values are escaped for the set asked for, or nothing runs.
        const std::string escapedFor = canonicalSet(character);
        const std::string clientSet = canonicalSet(mysql_character_set_name(mysql));
        const std::string client = row[0] ? row[0] : "", connection = row[1] ? row[1] : "";
        if (canonicalSet(client) != escapedFor || canonicalSet(connection) != escapedFor || clientSet != escapedFor) {
            throw setUpFailure(kProveSession,
                               "the session reads statements as character_set_client " + client +
                                   ", character_set_connection " + connection + ", but values are escaped for " +
                                   escapedFor +
                                   (clientSet != escapedFor ? " (the client now for " + clientSet + ")" : ""));
        }
        const std::string modes = row[2] ? row[2] : "";
        if (!hasMode(modes, "STRICT_ALL_TABLES")) {
            throw setUpFailure(kProveSession,
                               "the session's sql_mode \"" + modes +
                                   "\" lacks STRICT_ALL_TABLES: a value too long for its column would be cut");
        }
    }

    // A session lost under the statement fails it and is closed; the next check() makes
    // a new one, and the statement is never sent again by itself.
    [[noreturn]] void fail(const std::string &sql, std::chrono::steady_clock::time_point waitedFrom) {
        const unsigned int code = mysql_errno(mysql);
        std::string text = mysql_error(mysql);
        if (connectionLost(code)) {
            // Past the server's own limit only the client's read timeout ends a wait.
            if (code == CR_SERVER_LOST && std::chrono::steady_clock::now() - waitedFrom >=
                                              std::chrono::milliseconds(detail::statementLimitMs(options))) {
                text = "no answer from the server within the read timeout of " + std::to_string(options.readTimeout) +
                       " s; the statement may have been applied";
            }
            close();
        }
        throw SqlException(sql, text, code);
    }

    // The rows of a statement that succeeded; NULL as "".
    int64_t take(const Result &res, int64_t &rowId, Rows &ret) {
        Rows rows;
        if (res) {
            unsigned int fields = mysql_num_fields(res.get());
            while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
                const unsigned long *lengths = mysql_fetch_lengths(res.get());
                std::vector<std::string> cells;
                cells.reserve(fields);
                for (unsigned int i = 0; i < fields; ++i) {
                    if (row[i]) {
                        cells.emplace_back(row[i], lengths[i]);
                    } else {
                        cells.emplace_back();
                    }
                }
                rows.push_back(std::move(cells));
            }
        }
        rowId = static_cast<int64_t>(mysql_insert_id(mysql));
        ret.swap(rows);
        return static_cast<int64_t>(mysql_affected_rows(mysql));
    }

    MYSQL *live(const std::string &sql, const char *call) const {
        if (!mysql) {
            throw SqlException(sql, "the connection was closed after it was lost; check() makes a new one",
                               CR_SERVER_GONE_ERROR, call, SqlException::Kind::SessionLost);
        }
        return mysql;
    }
};

SqlConnection::SqlConnection(const std::string &host, unsigned short port, const std::string &database,
                             const std::string &user, const std::string &password, const std::string &character,
                             const std::string &socket)
    : SqlConnection(SqlConnectionOptions{}, host, port, database, user, password, character, socket) {}

SqlConnection::SqlConnection(const SqlConnectionOptions &options, const std::string &host, unsigned short port,
                             const std::string &database, const std::string &user, const std::string &password,
                             const std::string &character, const std::string &socket)
    : SqlConnection(options, host, port, database, user, password, character, socket, PasswordGiven::No) {}

SqlConnection::SqlConnection(const SqlConnectionOptions &options, const std::string &host, unsigned short port,
                             const std::string &database, const std::string &user, const std::string &password,
                             const std::string &character, const std::string &socket, PasswordGiven given)
    : _handle(std::make_unique<Handle>()) {
    initClientLibrary();
    if (options.readTimeout < SqlConnectionOptions::kMinReadTimeout) {
        throw SqlException("",
                           "the read timeout must be at least " +
                               std::to_string(SqlConnectionOptions::kMinReadTimeout) +
                               " s, to leave the server's statement limits below it",
                           0, "mysql_options");
    }
    if (options.connectTimeout == 0 || options.writeTimeout == 0) {
        throw SqlException("", "a timeout of 0 would wait without limit", 0, "mysql_options");
    }
    // The replies' text is UTF-8, and the tables' too: any other set of the connection
    // converts it on the way (a 4-byte character has no place in utf8mb3).
    if (!carriesUtf8(character)) {
        throw SqlException("",
                           "the character set " + character +
                               " cannot carry every UTF-8 text unchanged; the connection needs utf8mb4",
                           0, "mysql_options");
    }
    Handle &h = *_handle;
    h.owner = this;
    h.options = options;
    h.host = host;
    h.port = port;
    h.database = database;
    h.user = user;
    h.password = password;
    h.passwordGiven = given;
    h.character = "utf8mb4"; // the one set carriesUtf8 takes, in the server's spelling
    h.socket = socket;
    unsigned int code = 0;
    if (!h.open(code)) {
        throw SqlException("", mysql_error(h.mysql), code, "mysql_real_connect", SqlException::Kind::NoServer);
    }
}

SqlConnection::~SqlConnection() = default;

bool SqlConnection::carriesUtf8(const std::string &character) noexcept {
    static const char kUtf8[] = "utf8mb4";
    if (character.size() != sizeof kUtf8 - 1) {
        return false;
    }
    for (std::size_t i = 0; i < character.size(); ++i) {
        const char c = character[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kUtf8[i]) {
            return false;
        }
    }
    return true;
}

void SqlConnection::check() {
    Handle &h = *_handle;
    unsigned int code = CR_SERVER_GONE_ERROR;
    if (h.mysql) {
        if (mysql_ping(h.mysql) == 0) {
            return;
        }
        code = mysql_errno(h.mysql);
    }
    unsigned int ignored = 0;
    if (!h.open(ignored)) {
        h.close();
        throw SqlException("mysql_ping", "MYSQL连接异常!", code, "mysql_ping", SqlException::Kind::SessionLost);
    }
}

int64_t SqlConnection::query(int64_t &rowId, Rows &ret, const std::string &sql) {
    Handle &h = *_handle;
    MYSQL *mysql = h.live(sql, "mysql_real_query");
    const auto sent = std::chrono::steady_clock::now();
    Result res;
    if (!exchange(mysql, sql.data(), sql.size(), res)) {
        h.fail(sql, sent);
    }
    return h.take(res, rowId, ret);
}

void SqlConnection::send(const std::string &sql) {
    Handle &h = *_handle;
    MYSQL *mysql = h.live(sql, "mysql_send_query");
    const auto sent = std::chrono::steady_clock::now();
    if (mysql_send_query(mysql, sql.data(), sql.size()) != 0) {
        h.fail(sql, sent);
    }
}

int64_t SqlConnection::receive(int64_t &rowId, Rows &ret, const std::string &sql) {
    Handle &h = *_handle;
    MYSQL *mysql = h.live(sql, "mysql_read_query_result");
    const auto waited = std::chrono::steady_clock::now();
    Result res;
    if (mysql_read_query_result(mysql) != 0) {
        h.fail(sql, waited);
    }
    res.reset(mysql_store_result(mysql));
    if (!res && mysql_field_count(mysql) != 0) {
        h.fail(sql, waited);
    }
    return h.take(res, rowId, ret);
}

void SqlConnection::close() noexcept { _handle->close(); }

namespace {

// Escapes `str` onto the end of `out`, for the session of `mysql`.
void appendEscaped(MYSQL *mysql, std::string &out, const std::string &str) {
    const std::string::size_type at = out.size();
    out.resize(at + str.size() * 2 + 1);
    unsigned long length = mysql_real_escape_string(mysql, out.data() + at, str.data(), str.size());
    if (length == static_cast<unsigned long>(-1)) {
        out.resize(at);
        throw SqlException("", "the value cannot be escaped in the connection's character set", 0,
                           "mysql_real_escape_string");
    }
    out.resize(at + length);
}

} // namespace

std::string SqlConnection::escape(const std::string &str) {
    std::string out;
    appendEscaped(_handle->live("", "mysql_real_escape_string"), out, str);
    return out;
}

std::string SqlConnection::compose(const SqlStatement &statement) {
    const std::string &sql = statement.sql();
    MYSQL *mysql = _handle->live(sql, "mysql_real_escape_string");
    std::string text;
    text.reserve(sql.size() + 64);
    std::string::size_type from = 0;
    for (const SqlStatement::Value &value : statement.values()) {
        text.append(sql, from, value.mark - from);
        if (value.kind == SqlStatement::Kind::Text) {
            appendEscaped(mysql, text, value.text);
        } else {
            text += value.text;
        }
        from = value.mark + 1;
    }
    text.append(sql, from, std::string::npos);
    return text;
}

const detail::Server &SqlConnection::server() const { return _handle->server; }

const SqlConnectionOptions &SqlConnection::options() const { return _handle->options; }

std::string SqlConnection::serverFlavour() const { return _handle->server.flavour->name; }

} // namespace toolkit
