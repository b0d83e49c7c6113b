// A reply stored by orlo-sync is kept whole or not at all when the host or the server dies in
// the middle, on a server that flushes its log at every commit (the unit's setting). The host
// is stopped at a fixed statement: a second session holds a row lock that the statement needs.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

    orlo::test::ProgramRun sync(const std::string &file, const orlo::test::ProgramOptions &options = {}) {
        return orlo::test::runProgram(
            orlo::test::orloSyncCommand({"--socket", server.socket(), "--user", orlo::test::serverUser(), "--payload",
                                         "/data", "topology", file}),
            options);
    }

    // Starts storing the changed topology with `point`'s row locked by `holder`; returns once
    // the host waits for it, with the host's connection id in `connection` and a pidfd of
    // the host in `host` (taken before the host could be reaped: it names no other process).
    std::future<orlo::test::ProgramRun> syncHeldAt(const Point &point, Session &holder, std::string &connection,
                                                   HostFd &host) {
        holder.run("START TRANSACTION");
        holder.run(std::string("SELECT * FROM ORLO_DB.") + point.table + " WHERE " + point.key + " = " +
                   std::to_string(point.id) + (point.write ? " LOCK IN SHARE MODE" : " FOR UPDATE"));
        auto started = std::make_shared<std::promise<int>>();
        std::future<int> pidfd = started->get_future();
        auto run = std::async(std::launch::async, [this, started] {
            orlo::test::ProgramOptions options;
            options.started = [started](pid_t pid) {
                started->set_value(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
            };
            return sync(sampleReply("topology-changed.json"), options);
        });
        host.reset(pidfd.get());
        // The statement is under way once the server lists it; it cannot pass the lock. A
        // loaded machine may take long to get there: the bound only ends a host that never does.
        Session watcher(server.socket());
        const std::string running = "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Query' AND "
                                    "INSTR(INFO, '" +
                                    std::string(point.begins) + "') = 1 AND INSTR(INFO, '" + point.names + "') > 0";
        const auto deadline = std::chrono::steady_clock::now() + kHostBound;
        Rows found;
        while ((found = watcher.run(running)).empty()) {
            if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                ADD_FAILURE() << "the host ended before it waited at statement " << point.statement;
                return run;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the host does not wait at statement " << point.statement << " after "
                              << kHostBound.count() << " s; awaited: " << running;
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        connection = found[0][0];
        return run;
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

} // namespace
