#include "TestDatabase.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "PrivateServer.h"
#include "SyncRules.h"
#include "TableRows.h"

namespace orlo::test {

namespace {

// Set when this process started the shared server, which it then stops at its end.
bool g_startedShared = false;

// Without ORLO_DB_SOCKET (a plain ctest or a test binary run by hand) the tests use the
// shared server of the build tree: the one the CTest fixture started, or one started here.
// Its connection goes into the environment, so that the programs a test runs find it too.
void ensureSharedServer() {
    static std::once_flag once;
    std::call_once(once, [] {
        // ctest keeps the shared server from tests that do not hold its lock.
        const char *shared = std::getenv("ORLO_TEST_SHARED_DB");
        if (shared && std::string(shared) == "hidden") {
            throw std::runtime_error("this test may not use the shared server: declare it DATABASE in "
                                     "tests/CMakeLists.txt");
        }
        const char *socket = std::getenv("ORLO_DB_SOCKET");
        if (socket && *socket) {
            return;
        }
        const std::string dir = ORLO_TEST_SHARED_DIR;
        std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
        // Test binaries run by hand at once must not install the same folder twice.
        struct Lock {
            int fd;
            ~Lock() { close(fd); }
        } lock{open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
        if (lock.fd < 0 || flock(lock.fd, LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + dir + ".lock");
        }
        std::map<std::string, std::string> env = dbServerEnv(dir);
        if (env.empty()) {
            dbServer({"up", dir, ORLO_TEST_SCHEMA});
            g_startedShared = true;
            env = dbServerEnv(dir);
        }
        for (const char *name : {"ORLO_DB_SOCKET", "ORLO_DB_USER", "ORLO_TEST_GENERAL_LOG"}) {
            if (env.count(name) == 0) {
                throw std::runtime_error("the shared server in " + dir + " stopped right after its start");
            }
            setenv(name, env[name].c_str(), 1);
        }
    });
}

class SharedServerStop : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_startedShared) {
            g_startedShared = false;
            dbServer({"down", ORLO_TEST_SHARED_DIR});
        }
    }
};

[[maybe_unused]] ::testing::Environment *const g_sharedServerStop =
    ::testing::AddGlobalTestEnvironment(new SharedServerStop);

std::string environment(const char *name) {
    ensureSharedServer();
    const char *value = std::getenv(name);
    if (!value || !*value) {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}

} // namespace

std::string serverSocket() { return environment("ORLO_DB_SOCKET"); }

// The shared server and the tests' own admit the current OS user by its socket.
std::string serverUser() {
    const char *user = std::getenv("ORLO_DB_USER");
    if (user && *user) {
        return user;
    }
    const passwd *pw = getpwuid(geteuid());
    if (!pw) {
        throw std::runtime_error("no name for the current user");
    }
    return pw->pw_name;
}

void initPool() {
    ensureSharedServer();
    static std::once_flag once;
    std::call_once(once, [] {
        toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", serverUser(), "", "utf8mb4", serverSocket());
    });
}

Rows query(const std::string &sql) {
    Rows rows;
    toolkit::SqlWriter writer(sql.c_str());
    writer << rows;
    return rows;
}

// Every table the schema made.
void resetTables() {
    for (const auto &row : query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA='ORLO_DB' "
                                 "AND TABLE_TYPE='BASE TABLE'")) {
        query("TRUNCATE TABLE ORLO_DB." + row.at(0));
    }
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {

// The table of a rule, without the database's name.
std::string tableOf(const char *qualified) {
    const std::string name = qualified;
    return name.substr(name.find('.') + 1);
}

// The columns of the upsert's insert that neither its update nor `other` sets: a row keeps
// what its first insert gave them.
template <typename Rule, typename Other>
std::vector<std::string> insertOnly(const Rule &rule, const Other &other) {
    std::vector<std::string> columns;
    for (const auto &mark : rule.insert.marks) {
        bool set = false;
        for (const auto &given : rule.update.marks) {
            set = set || strcasecmp(given.column, mark.column) == 0;
        }
        for (const auto &given : other.marks) {
            set = set || strcasecmp(given.column, mark.column) == 0;
        }
        if (!set) {
            columns.emplace_back(mark.column);
        }
    }
    return columns;
}

} // namespace

std::vector<TableRows> snapshot(Columns columns) {
    using namespace orlo::detail;
    std::vector<TableRows> tables = {tableRows(tableOf(kTrainRule.table)), tableRows(tableOf(kCarRule.table)),
                                     tableRows(tableOf(kDeviceRule.table))};
    if (columns == Columns::Updated) {
        tables[0] = without(tables[0], insertOnly(kTrainRule, kTrainRule.update));
        tables[1] = without(tables[1], insertOnly(kCarRule, kCarRule.update));
        tables[2] = without(tables[2], insertOnly(kDeviceRule, kDeviceConfigRule.update));
    }
    return tables;
}

GeneralLog::GeneralLog() : GeneralLog(environment("ORLO_TEST_GENERAL_LOG"), serverSocket()) {}

GeneralLog::GeneralLog(std::string path, std::string socket) : _path(std::move(path)), _socket(std::move(socket)) {
    std::ifstream in(_path, std::ios::binary | std::ios::ate);
    _start = in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

namespace {

const std::string kMarkPrefix = "SELECT 'general log read up to here ";

} // namespace

std::vector<std::string> GeneralLog::statements() const { return read(true); }

std::vector<std::string> GeneralLog::entries() const { return read(false); }

std::vector<std::string> GeneralLog::read(bool queriesOnly) const {
    // The server may be midway through writing an entry, and writes a long one in pieces.
    // A statement of our own, sent now, is logged after every entry before it is whole:
    // the file is read up to it. The connections that sent such marks are left out.
    static std::atomic<int> marks{0};
    const std::string mark = kMarkPrefix + std::to_string(::getpid()) + "." + std::to_string(++marks) + "'";
    Session(_socket).run(mark);

    // An entry starts with an optional timestamp, the thread id and the command; the
    // lines that follow without that prefix continue its argument.
    // The header is matched on the line's start only: a regex over a 64 KiB argument
    // would exhaust the stack.
    // MariaDB stamps a line "251225 20:48:46\t", MySQL "2025-12-25T20:48:46.872702Z\t".
    static const std::regex header(R"(^(\d{6} +\d{1,2}:\d\d:\d\d\t|\d{4}-\d\d-\d\dT[\d:.]+Z\t|\t\t) *(\d+) (\w+)\t?)");
    struct Entry {
        std::string thread;
        bool query;
        std::string text;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::ifstream in(_path, std::ios::binary);
        in.seekg(_start);
        std::vector<Entry> entries;
        std::string line;
        std::smatch m;
        bool marked = false;
        while (!marked && std::getline(in, line)) {
            const std::string head = line.substr(0, 64);
            if (std::regex_search(head, m, header)) {
                entries.push_back({m[2], m[3] == "Query", line.substr(static_cast<std::size_t>(m.length(0)))});
            } else if (!entries.empty()) {
                entries.back().text += '\n' + line;
            }
            marked = !entries.empty() && entries.back().query && entries.back().text == mark;
        }
        if (marked) {
            std::set<std::string> marking;
            for (const Entry &e : entries) {
                if (e.query && e.text.rfind(kMarkPrefix, 0) == 0) {
                    marking.insert(e.thread);
                }
            }
            std::vector<std::string> statements;
            for (const Entry &e : entries) {
                if ((e.query || !queriesOnly) && marking.count(e.thread) == 0) {
                    statements.push_back(e.text);
                }
            }
            return statements;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(_path + " does not show, after 60 s, the statement " + mark +
                                     " that the server answered");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool onMariaDB(const std::string &socket) {
    // On a connection of its own: the pool may point at another test's server.
    return Session(socket).run("SELECT VERSION()").at(0).at(0).find("MariaDB") != std::string::npos;
}

bool onMariaDB() {
    static const bool mariadb = onMariaDB(serverSocket());
    return mariadb;
}

Session::Session(const std::string &socket) : _conn("localhost", 0, "", serverUser(), "", "utf8mb4", socket) {}

Rows Session::run(const std::string &sql) {
    int64_t rowId = 0;
    Rows rows;
    _conn.query(rowId, rows, sql);
    return rows;
}

Rows Session::until(const std::string &sql, const Rows &expected) {
    // The bound only ends a wait that would never end; a loaded machine may take long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Rows rows;
    while ((rows = run(sql)) != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return rows;
}

std::vector<std::string> pinnedStatements(const std::string &name) {
    const std::string path = std::string(ORLO_TEST_GOLDEN_DIR) + "/statements/" + name + ".sql";
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<std::string> statements;
    for (std::string line; std::getline(in, line);) {
        statements.push_back(line);
    }
    return statements;
}

void expectStatements(const std::string &name, const std::vector<std::string> &received) {
    const char *write = std::getenv("ORLO_GOLDEN_WRITE");
    if (write && std::string(write) == "1") {
        const std::string path = std::string(ORLO_TEST_GOLDEN_DIR) + "/statements/" + name + ".sql";
        std::ofstream out(path, std::ios::trunc);
        for (const std::string &statement : received) {
            out << statement << "\n";
        }
        ASSERT_TRUE(out.flush()) << "cannot write " << path;
        return;
    }
    EXPECT_EQ(pinnedStatements(name), received) << "after a change meant to send other statements, run the test "
                                                   "with ORLO_GOLDEN_WRITE=1 and review the diff";
}

} // namespace orlo::test
