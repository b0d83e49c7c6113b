// A reply stored by orlo-sync is kept whole or not at all when the host or the server dies in
// the middle, on a server that flushes its log at every commit (the unit's setting). The host
// is stopped at a fixed statement: a second session holds a row lock that the statement needs.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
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

    orlo::test::ProgramRun sync(const std::string &file, const std::string &pidFile = "") {
        orlo::test::ProgramOptions options;
        if (!pidFile.empty()) {
            // Between fork and exec only what allocates nothing: another thread may hold the
            // allocator's lock at the fork.
            options.inChild = [pidFile] {
                char text[16];
                char *const end = text + sizeof text;
                char *digits = end;
                for (pid_t v = getpid(); digits == end || v > 0; v /= 10) {
                    *--digits = static_cast<char>('0' + v % 10);
                }
                const int fd = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    (void)!write(fd, digits, static_cast<std::size_t>(end - digits));
                    close(fd);
                }
            };
        }
        return orlo::test::runProgram(
            orlo::test::orloSyncCommand({"--socket", server.socket(), "--user", orlo::test::serverUser(), "--payload",
                                         "/data", "topology", file}),
            options);
    }

    // Starts storing the changed topology with `point`'s row locked by `holder`; returns once
    // the host waits for it, with the host's connection id in `connection`.
    std::future<orlo::test::ProgramRun> syncHeldAt(const Point &point, Session &holder, std::string &connection,
                                                   pid_t &pid) {
        holder.run("START TRANSACTION");
        holder.run(std::string("SELECT * FROM ORLO_DB.") + point.table + " WHERE " + point.key + " = " +
                   std::to_string(point.id) + (point.write ? " LOCK IN SHARE MODE" : " FOR UPDATE"));
        const std::string pidFile = testing::TempDir() + "orlo-durability-host.pid";
        std::remove(pidFile.c_str());
        auto run = std::async(std::launch::async,
                              [this, pidFile] { return sync(sampleReply("topology-changed.json"), pidFile); });
        // The statement is under way once the server lists it; it cannot pass the lock.
        Session watcher(server.socket());
        const std::string running = "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Query' AND "
                                    "INSTR(INFO, '" +
                                    std::string(point.begins) + "') = 1 AND INSTR(INFO, '" + point.names + "') > 0";
        Rows found;
        for (int i = 0; i < 500 && (found = watcher.run(running)).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(1u, found.size()) << "the host does not wait at statement " << point.statement;
        if (!found.empty()) {
            connection = found[0][0];
        }
        std::ifstream(pidFile) >> pid;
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
        pid_t pid = -1;
        auto run = syncHeldAt(point, holder, connection, pid);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(0, kill(pid, SIGKILL));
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
            pid_t pid = -1;
            run = syncHeldAt(point, holder, connection, pid);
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
