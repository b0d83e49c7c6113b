// What other sessions see of replies stored in transaction scopes: a reader never sees half
// a reply, and scopes racing on the same rows commit or fail whole, as if one after another.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrloSyncProgram.h"
#include "JsonText.h"
#include "NettyHttpCarInfo.h"
#include "Program.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"
#include "Util/SqlConnection.h"
#include "Util/SqlTransaction.h"

using orlo::test::Rows;

namespace {

using orlo::test::sampleReply;

orlo::test::ProgramRun orloSync(const std::vector<std::string> &options, const std::vector<std::string> &files) {
    std::vector<std::string> command = orlo::test::orloSyncCommand(
        {"--socket", orlo::test::serverSocket(), "--user", orlo::test::serverUser(), "--quiet"});
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"--payload", "/data", "topology"});
    command.insert(command.end(), files.begin(), files.end());
    return orlo::test::runProgram(command);
}

// The three topology tables as one value, each behind a row naming it, so that whole states
// can be kept in a set.
Rows snapshot() {
    Rows all;
    for (const orlo::test::TableRows &t : orlo::test::snapshot()) {
        all.push_back({"--", t.table});
        all.insert(all.end(), t.rows.begin(), t.rows.end());
    }
    return all;
}

// The three topology tables read in one snapshot, on a connection of the reading thread.
Rows consistentSnapshot() {
    toolkit::SqlTransaction tx(toolkit::SqlTransaction::Isolation::Snapshot);
    Rows rows = snapshot();
    tx.rollback();
    return rows;
}

class TransactionIsolation : public orlo::test::DatabaseTest {
protected:
    // The states the tables go through while the demo's topology and its change alternate.
    std::set<Rows> wholeStates() {
        std::set<Rows> states;
        for (int i = 0; i < 2; ++i) {
            for (const char *file : {"topology.json", "topology-changed.json"}) {
                EXPECT_EQ(0, orloSync({}, {sampleReply(file)}).status);
                states.insert(snapshot());
            }
        }
        return states;
    }
};

TEST_F(TransactionIsolation, ReaderSeesOnlyWholeRepliesWhile200AreStored) {
    const std::set<Rows> whole = wholeStates();
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) {
        files.push_back(sampleReply("topology.json"));
        files.push_back(sampleReply("topology-changed.json"));
    }
    std::atomic<bool> storing{true};
    auto reader = std::async(std::launch::async, [&] {
        std::vector<Rows> seen;
        for (bool last = false; !last;) {
            last = !storing; // one more read after the host has ended
            seen.push_back(consistentSnapshot());
        }
        return seen;
    });
    const orlo::test::ProgramRun run = orloSync({}, files);
    storing = false;
    EXPECT_EQ(0, run.status) << run.err;
    for (const Rows &state : reader.get()) {
        ASSERT_EQ(1u, whole.count(state)) << "a state that no whole reply leaves";
    }
}

// The host held back at the marking of removed devices, after the removal of car 103: a
// reader sees that half-applied topology only when the statements run on their own.
TEST_F(TransactionIsolation, HalfAppliedTopologyIsVisibleOnlyWithoutATransaction) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool whole;
    };
    const Case cases[] = {
        {"in a transaction", {}, true},
        {"--no-transaction", {"--no-transaction"}, false},
    };
    const std::set<Rows> whole = wholeStates();
    orlo::test::Session holder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, orloSync({}, {sampleReply("topology.json")}).status);
        holder.run("START TRANSACTION");
        holder.run("SELECT * FROM ORLO_DB.DataSources WHERE dv_Id = 5103 FOR UPDATE");
        auto store = std::async(std::launch::async,
                                [&c] { return orloSync(c.options, {sampleReply("topology-changed.json")}); });
        Rows waiting;
        for (int i = 0; i < 500 && waiting.empty(); ++i) {
            waiting = holder.run("SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND = 'Query' AND "
                                 "INSTR(INFO, 'SET Del=1 WHERE dv_Id NOT IN') > 0 AND INSTR(INFO, 'PROCESSLIST') = 0");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(1u, waiting.size()) << "the host does not wait at the marking";
        const Rows seen = consistentSnapshot();
        holder.run("ROLLBACK");
        EXPECT_EQ(0, store.get().status);
        EXPECT_EQ(c.whole, whole.count(seen) == 1);
    }
}

// Eight threads store overlapping topologies in scopes at once. Each reply commits whole or
// fails whole (a deadlock, a key another scope inserted first), and the tables end as storing
// the committed replies one by one in their commit order leaves them.
TEST_F(TransactionIsolation, EightRacingScopesEndAsTheirCommitsInOrder) {
    constexpr int kThreads = 8, kRounds = 5;
    const auto tree = [](int t) {
        return orlo::test::treeJson(100, {{t + 1,
                                           "Car " + std::to_string(t + 1) + " of " + std::to_string(t),
                                           {{10 * (t + 1) + 1, "Door of " + std::to_string(t)}}},
                                          {t + 2,
                                           "Car " + std::to_string(t + 2) + " of " + std::to_string(t),
                                           {{10 * (t + 2) + 1, "Aisle of " + std::to_string(t)}}}});
    };
    std::mutex commitOrder;
    std::vector<int> committed;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            NettyHttpCarInfo root;
            if (!root.jsonToObject(orlo::test::parse(tree(t)))) {
                ADD_FAILURE() << "tree " << t << " not read";
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                try {
                    toolkit::SqlTransaction tx;
                    root.NettyClientDataSync();
                    std::lock_guard<std::mutex> lock(commitOrder);
                    tx.commit();
                    committed.push_back(t);
                } catch (const toolkit::SqlException &e) {
                    std::lock_guard<std::mutex> lock(commitOrder);
                    failures.push_back(e.what());
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(std::size_t(kThreads * kRounds), committed.size() + failures.size());
    const Rows raced = snapshot();

    orlo::test::resetTables();
    for (int t : committed) {
        NettyHttpCarInfo root;
        ASSERT_TRUE(root.jsonToObject(orlo::test::parse(tree(t))));
        root.NettyClientDataSync();
    }
    EXPECT_EQ(snapshot(), raced);
}

} // namespace
