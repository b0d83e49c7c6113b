// A reply stored by orlo-sync is kept whole or not at all when the host or the server dies in
// the middle, on a server that flushes its log at every commit (the unit's setting). The host
// is stopped at a fixed statement: a second session holds a row lock that the statement needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrloSyncProgram.h"
#include "PrivateServer.h"
#include "Program.h"
#include "TestDatabase.h"
#include "Util/SqlConnection.h"

using orlo::test::Rows;

namespace {

using orlo::test::sampleReply;

// The statements of storing the demo's changed topology over the demo's topology, by their
// place among its 20, and the row each needs. The transaction is serializable, so a lookup
// waits for a row another session locked for update, and the write after it for a row
// another session only reads with a lock.
struct Point {
    int statement;
    const char *table, *key;
    int id;
    bool write;
    const char *begins; // the text of the statement that waits, and what it names
    std::string names;
};
std::vector<Point> points() {
    std::vector<Point> list = {{1, "TrainInfo", "carId", 1001, false, "SELECT * FROM ORLO_DB.TrainInfo", ""},
                               {2, "TrainInfo", "carId", 1001, true, "UPDATE ORLO_DB.TrainInfo", ""}};
    int k = 3;
    for (int car : {101, 102}) {
        list.push_back({k++, "CarData", "CarId", car, false, "SELECT * FROM ORLO_DB.CarData", ""});
        list.push_back({k++, "CarData", "CarId", car, true, "UPDATE ORLO_DB.CarData", ""});
    }
    list.push_back({k++, "CarData", "CarId", 103, true, "DELETE FROM ORLO_DB.CarData", "NOT IN (101,102)"});
    for (int device : {5101, 5102, 5201, 5202, 5203, 5301}) {
        list.push_back({k++, "DataSources", "dv_Id", device, false, "SELECT * FROM ORLO_DB.DataSources", ""});
        list.push_back({k++, "DataSources", "dv_Id", device, true, "UPDATE ORLO_DB.DataSources", ""});
    }
    list.push_back({k, "DataSources", "dv_Id", 5103, true, "UPDATE ORLO_DB.DataSources SET Del=1", "NOT IN"});
    for (Point &point : list) {
        if (point.names.empty()) {
            point.names = std::string(point.key) + "=''" + std::to_string(point.id) + "''";
        }
    }
    return list;
}

using orlo::test::Session;

constexpr std::chrono::seconds kHostBound{300};

// A pidfd of a host this test started, closed at the end of its scope.
class HostFd {
public:
    HostFd() = default;
    HostFd(const HostFd &) = delete;
    HostFd &operator=(const HostFd &) = delete;
    ~HostFd() { reset(-1); }
    void reset(int fd) {
        if (_fd >= 0) {
            close(_fd);
        }
        _fd = fd;
    }
    bool valid() const { return _fd >= 0; }
    // 0, or -1 once the host is gone (reaped): a pidfd never reaches another process.
    int kill(int signal) const { return static_cast<int>(syscall(SYS_pidfd_send_signal, _fd, signal, nullptr, 0)); }

private:
    int _fd = -1;
};

class Durability : public ::testing::Test {
protected:
    Durability() : server({"--innodb-flush-log-at-trx-commit=1"}) {}

    void SetUp() override {
        server.initPool();
        ASSERT_EQ(Rows{{"1"}}, orlo::test::query("SELECT @@innodb_flush_log_at_trx_commit"));
        orlo::test::resetTables();
        ASSERT_EQ(0, sync(sampleReply("topology.json")).status);
        before = orlo::test::snapshot();
    }

    orlo::test::ProgramRun sync(const std::string &file, const orlo::test::ProgramOptions &options = {},
                                std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--socket", server.socket(), "--user", orlo::test::serverUser(), "--payload", "/data",
                                 "topology", file});
        return orlo::test::runProgram(orlo::test::orloSyncCommand(args), options);
    }

    // Starts storing the changed topology with `point`'s row locked by `holder`; returns once
    // the host waits for it, with the host's connection id in `connection` and a pidfd of
    // the host in `host` (taken before the host could be reaped: it names no other process).
    std::future<orlo::test::ProgramRun> syncHeldAt(const Point &point, Session &holder, std::string &connection,
                                                   HostFd &host) {
        holder.run("START TRANSACTION");
        holder.run(std::string("SELECT * FROM ORLO_DB.") + point.table + " WHERE " + point.key + " = " +
                   std::to_string(point.id) + (point.write ? " LOCK IN SHARE MODE" : " FOR UPDATE"));
        return syncWaitingFor(point.begins, point.names, connection, host, sampleReply("topology-changed.json"));
    }

    // Starts storing `file` with `options` (the holder has taken its locks); returns once the
    // host's statement that begins with `begins` and holds `names` waits.
    std::future<orlo::test::ProgramRun> syncWaitingFor(const std::string &begins, const std::string &names,
                                                       std::string &connection, HostFd &host, const std::string &file,
                                                       const std::vector<std::string> &options = {},
                                                       std::function<void()> inChild = {}) {
        auto started = std::make_shared<std::promise<int>>();
        std::future<int> pidfd = started->get_future();
        auto run = std::async(std::launch::async, [this, started, file, options, inChild] {
            orlo::test::ProgramOptions program;
            program.inChild = inChild;
            program.started = [started](pid_t pid) {
                started->set_value(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
            };
            return sync(file, program, options);
        });
        host.reset(pidfd.get());
        // The statement is under way once the server lists it; it cannot pass the lock. A
        // loaded machine may take long to get there: the bound only ends a host that never does.
        Session watcher(server.socket());
        const std::string running = "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Query' AND "
                                    "INSTR(INFO, '" +
                                    begins + "') = 1 AND INSTR(INFO, '" + names + "') > 0";
        const auto deadline = std::chrono::steady_clock::now() + kHostBound;
        Rows found;
        while ((found = watcher.run(running)).empty()) {
            if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                ADD_FAILURE() << "the host ended before it waited at " << begins;
                return run;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the host does not wait at " << begins << " after " << kHostBound.count()
                              << " s; awaited: " << running;
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        connection = found[0][0];
        return run;
    }

    // Kills the server and returns once it is gone, its sockets closed.
    void killServer() {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, server.pid(), 0));
        ASSERT_LE(0, fd);
        ASSERT_EQ(0, kill(server.pid(), SIGKILL));
        pollfd gone{fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&gone, 1, static_cast<int>(kHostBound.count() * 1000)));
        close(fd);
    }

    orlo::test::PrivateServer server;
    std::vector<orlo::test::TableRows> before;
};

TEST_F(Durability, HostKilledAtAnyStatementLeavesTheTablesAsBefore) {
    Session holder(server.socket());
    for (const Point &point : points()) {
        SCOPED_TRACE("statement " + std::to_string(point.statement));
        std::string connection = "0";
        HostFd host;
        auto run = syncHeldAt(point, holder, connection, host);
        ASSERT_TRUE(host.valid());
        ASSERT_EQ(0, host.kill(SIGKILL));
        EXPECT_EQ(128 + SIGKILL, run.get().status);
        holder.run("ROLLBACK");
        // The server has rolled the host's transaction back once its session is gone.
        EXPECT_EQ(
            Rows{{"0"}},
            holder.until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + connection, Rows{{"0"}}));
        EXPECT_EQ("", orlo::test::difference(before, orlo::test::snapshot()));
    }
}

TEST_F(Durability, ServerKilledAtAnyStatementOrAfterCommitKeepsWholeReplies) {
    for (const Point &point : points()) {
        SCOPED_TRACE("statement " + std::to_string(point.statement));
        std::future<orlo::test::ProgramRun> run;
        {
            Session holder(server.socket());
            std::string connection;
            HostFd host;
            run = syncHeldAt(point, holder, connection, host);
            ASSERT_EQ(0, kill(server.pid(), SIGKILL));
        }
        const orlo::test::ProgramRun host = run.get();
        EXPECT_EQ(2, host.status);
        EXPECT_NE(std::string::npos, host.err.find("; nothing stored (rolled back)\n")) << host.err;
        server.stop();
        server.start();
        server.initPool();
        EXPECT_EQ("", orlo::test::difference(before, orlo::test::snapshot()));
    }

    ASSERT_EQ(0, sync(sampleReply("topology-changed.json")).status);
    const std::vector<orlo::test::TableRows> after = orlo::test::snapshot();
    ASSERT_NE("", orlo::test::difference(before, after));
    ASSERT_EQ(0, kill(server.pid(), SIGKILL));
    server.stop();
    server.start();
    server.initPool();
    EXPECT_EQ("", orlo::test::difference(after, orlo::test::snapshot()));
}

// The host stopped while its statement waits for a lock, the lock let go and, where the case
// says so, the statement's answer left unread in the host's socket; then the server killed
// and the host let go on. The host tells what it knows: a statement it never sent is not
// perhaps applied, a lookup lost is no write, a refusal whose ROLLBACK was lost leaves the
// tables to be checked, and a run whose report is lost says what it may have stored.
TEST_F(Durability, ServerLostAtAFixedPointIsReportedAsWhatTheHostKnows) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> hold;
        const char *release;
        const char *begins, *names; // the statement that waits
        bool answered;              // the server answers it before it is killed
        bool refuseDevice;          // a trigger refuses the update of device 5201
        int status;
        std::string report, absent; // in standard error, and what it must not say
    };
    const char *const share = "SELECT * FROM ORLO_DB.";
    const std::string lost = "(the connection was lost during a write)";
    const std::string undone =
        "; the server was lost while undoing the reply (at ROLLBACK): what the tables hold is not known, check them";
    const std::string unwritten = "orlo-sync: the report could not be written to standard output: No space left on "
                                  "device; 0 of 1 reply stored, ";
    const Case cases[] = {
        {"no transaction, lost between the train's lookup and its update",
         {"--no-transaction"},
         {"LOCK TABLES ORLO_DB.TrainInfo WRITE"},
         "UNLOCK TABLES",
         "SELECT * FROM ORLO_DB.TrainInfo",
         "carId=''1001''",
         true,
         false,
         2,
         "]; nothing stored: 0 of 11 writes applied; ",
         "perhaps"},
        {"no transaction, lost during the first write",
         {"--no-transaction"},
         {"START TRANSACTION", std::string(share) + "TrainInfo WHERE carId = 1001 LOCK IN SHARE MODE"},
         "ROLLBACK",
         "UPDATE ORLO_DB.TrainInfo",
         "carId=''1001''",
         false,
         false,
         2,
         "]; perhaps partly stored: at least 0 of 11 writes applied, perhaps 1 " + lost,
         "nothing stored"},
        {"no transaction, lost during a lookup",
         {"--no-transaction"},
         {"LOCK TABLES ORLO_DB.DataSources WRITE"},
         "UNLOCK TABLES",
         "SELECT * FROM ORLO_DB.DataSources",
         "dv_Id=''5101''",
         false,
         false,
         2,
         "]; partly stored: 4 of 11 writes applied",
         "perhaps"},
        {"the same in JSON, the report lost",
         {"--no-transaction", "--json"},
         {"LOCK TABLES ORLO_DB.DataSources WRITE"},
         "UNLOCK TABLES",
         "SELECT * FROM ORLO_DB.DataSources",
         "dv_Id=''5101''",
         false,
         false,
         74,
         unwritten + "1 partly\n",
         "nothing stored"},
        {"a refusal answered, the server lost at the ROLLBACK",
         {},
         {"START TRANSACTION", std::string(share) + "DataSources WHERE dv_Id = 5201 LOCK IN SHARE MODE"},
         "ROLLBACK",
         "UPDATE ORLO_DB.DataSources",
         "dv_Id=''5201''",
         true,
         true,
         2,
         "refused 5201 [UPDATE ORLO_DB.DataSources SET ",
         "nothing stored"},
        {"the same in JSON, the report lost",
         {"--json"},
         {"START TRANSACTION", std::string(share) + "DataSources WHERE dv_Id = 5201 LOCK IN SHARE MODE"},
         "ROLLBACK",
         "UPDATE ORLO_DB.DataSources",
         "dv_Id=''5201''",
         true,
         true,
         74,
         unwritten + "1 not known (the server was lost while undoing it: check the tables)\n",
         "nothing stored"},
        {"the last write answered, the server lost before COMMIT, the report lost",
         {"--json"},
         {"START TRANSACTION", std::string(share) + "DataSources WHERE dv_Id = 5103 LOCK IN SHARE MODE"},
         "ROLLBACK",
         "UPDATE ORLO_DB.DataSources SET Del=1",
         "NOT IN",
         true,
         false,
         74,
         unwritten + "1 perhaps (the connection was lost at COMMIT)\n",
         "nothing stored"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        ASSERT_EQ(0, sync(sampleReply("topology.json")).status);
        if (c.refuseDevice) {
            orlo::test::query("CREATE TRIGGER ORLO_DB.refuse_5201 BEFORE UPDATE ON ORLO_DB.DataSources FOR EACH ROW "
                              "BEGIN IF NEW.dv_Id = 5201 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                              "'refused 5201'; END IF; END");
        }
        std::future<orlo::test::ProgramRun> run;
        HostFd host;
        {
            Session holder(server.socket());
            for (const std::string &statement : c.hold) {
                holder.run(statement);
            }
            std::string connection;
            std::function<void()> fullOutput;
            if (c.status == 74) {
                fullOutput = [] {
                    const int full = open("/dev/full", O_WRONLY);
                    dup2(full, 1);
                    close(full);
                };
            }
            run = syncWaitingFor(c.begins, c.names, connection, host, sampleReply("topology-changed.json"), c.options,
                                 fullOutput);
            ASSERT_TRUE(host.valid());
            if (c.answered) {
                ASSERT_EQ(0, host.kill(SIGSTOP));
                holder.run(c.release);
                Session watcher(server.socket());
                EXPECT_EQ(Rows{{"Sleep"}},
                          watcher.until("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " + connection,
                                        Rows{{"Sleep"}}));
            }
            killServer();
        }
        if (c.answered) {
            ASSERT_EQ(0, host.kill(SIGCONT));
        }
        const orlo::test::ProgramRun r = run.get();
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr(c.report));
        if (c.refuseDevice && c.status == 2) {
            EXPECT_THAT(r.err, ::testing::HasSubstr(undone));
        }
        EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(c.absent)));
        server.stop();
        server.start();
        server.initPool();
        if (c.refuseDevice) {
            orlo::test::query("DROP TRIGGER ORLO_DB.refuse_5201");
        }
    }
}

} // namespace
