// Several host threads sharing the one pool: no row lost or doubled, no crash, no hang.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "TestDatabase.h"
#include "TopologyReplies.h"
#include "Util/SqlTransaction.h"

using orlo::test::query;
using orlo::test::Rows;

namespace {

class Concurrency : public orlo::test::DatabaseTest {};

TEST_F(Concurrency, EightThreadsAppendingAThousandEntriesEachStoreEveryRowOnce) {
    constexpr int kThreads = 8, kEntries = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i) {
                NettyHttpCrowdingDegreeConfig c;
                c.addTime = "2026-03-01 08:00:00";
                c.updateTime = "2026-03-02 09:30:00";
                c.createBy = t;
                c.updateBy = -i;
                c.configId = t * kEntries + i;
                c.conKey = "thread-" + std::to_string(t) + "'s key " + std::to_string(i);
                c.conValue = std::to_string(i) + "\\" + std::to_string(t);
                c.NettyClientDataSync();
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    Rows expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEntries; ++i) {
            expected.push_back({std::to_string(t * kEntries + i), std::to_string(t), std::to_string(-i),
                                "thread-" + std::to_string(t) + "'s key " + std::to_string(i),
                                std::to_string(i) + "\\" + std::to_string(t), "2026-03-01 08:00:00"});
        }
    }
    const Rows stored = query(
        "SELECT configId, createBy, updateBy, conKey, conValue, addTime FROM ORLO_DB.SystemConfig ORDER BY configId");
    EXPECT_EQ(std::size_t(kThreads * kEntries), stored.size());
    EXPECT_EQ(expected, stored);
}

// A session of the test's own, outside the pool, that holds the lock 'orlo_hold'; the pool's
// statements made by slowStatement() wait for it.
class LockHolder {
public:
    LockHolder() : _conn("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", orlo::test::serverSocket()) {}

    Rows run(const std::string &sql) {
        int64_t rowId = 0;
        Rows rows;
        _conn.query(rowId, rows, sql);
        return rows;
    }
    void take() { ASSERT_EQ(Rows{{"1"}}, run("SELECT GET_LOCK('orlo_hold', 60)")); }
    void release() { run("DO RELEASE_LOCK('orlo_hold')"); }

    // How many statements wait on the lock, once it is `expected` (or after about ten seconds).
    std::string waiting(const std::string &expected) {
        return settled("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock'", expected);
    }

    // How many connections the server has beside this one, once it is `expected` (or after
    // about ten seconds).
    std::string others(const std::string &expected) {
        return settled("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon' AND "
                       "ID <> CONNECTION_ID()",
                       expected);
    }

private:
    std::string settled(const std::string &sql, const std::string &expected) {
        std::string count;
        for (int i = 0; i < 500; ++i) {
            count = run(sql).at(0).at(0);
            if (count == expected) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return count;
    }

    toolkit::SqlConnection _conn;
};

// Through the pool: waits for the lock, lets it go at once, yields "1".
std::future<Rows> slowStatement() {
    return std::async(std::launch::async, [] {
        toolkit::SqlWriter slow("SELECT IF(GET_LOCK('?', 60) = 1, RELEASE_LOCK('?'), 'not taken')", true);
        slow << "orlo_hold"
             << "orlo_hold";
        Rows rows;
        slow << rows;
        return rows;
    });
}

// `n` statements through the pool at once, so that it opens `n` connections: they wait on
// the lock until all of them do, then go. Says how many waited together.
std::string holdTogether(LockHolder &holder, int n) {
    std::vector<std::future<Rows>> held;
    holder.take();
    for (int t = 0; t < n; ++t) {
        held.push_back(slowStatement());
    }
    // The lock goes before anything is checked, so that no early return waits on it.
    const std::string together = holder.waiting(std::to_string(n));
    holder.release();
    for (std::future<Rows> &f : held) {
        EXPECT_EQ(Rows{{"1"}}, f.get());
    }
    return together;
}

// Eight statements wait on a lock the test holds; a ninth caller, binding and running a
// store of its own, must not wait for them.
TEST_F(Concurrency, NinthCallerIsServedWhileEightStatementsWaitOnALock) {
    // Declared first, so that on any early return the lock goes (holder) before they are joined.
    std::vector<std::future<Rows>> held;
    std::future<bool> ninth;
    LockHolder holder;
    holder.take();
    for (int t = 0; t < 8; ++t) {
        held.push_back(slowStatement());
    }
    ASSERT_EQ("8", holder.waiting("8")) << "the eight statements do not all wait on the lock";

    ninth = std::async(std::launch::async, [] {
        NettyHttpPeakValleyConfig period;
        period.pvcId = 9;
        period.remark = "ninth's";
        return period.NettyClientDataSync();
    });
    ASSERT_EQ(std::future_status::ready, ninth.wait_for(std::chrono::seconds(20))) << "the ninth caller waits";
    EXPECT_TRUE(ninth.get());
    EXPECT_EQ("8", holder.waiting("8"));
    EXPECT_EQ((Rows{{"9", "ninth's"}}), query("SELECT pvcId, remark FROM ORLO_DB.PeakValleyConfig"));

    holder.release();
    for (std::future<Rows> &f : held) {
        EXPECT_EQ(Rows{{"1"}}, f.get());
    }
}

// The size bounds the connections kept idle, not those open: six statements wait at once
// on a pool of size 3, and three connections stay once they are done.
TEST_F(Concurrency, SizeBoundsTheIdleConnectionsNotTheOpenOnes) {
    struct Restore {
        ~Restore() { toolkit::SqlPool::Instance().setSize(8); }
    } restore;
    LockHolder holder;
    toolkit::SqlPool::Instance().setSize(3);
    ASSERT_EQ("6", holdTogether(holder, 6)) << "the pool did not open six connections";
    EXPECT_EQ("3", holder.others("3")) << "connections kept beside the test's own";
}

// Shrinking the size closes every idle connection beyond it, not just one.
TEST_F(Concurrency, ShrinkingTheSizeClosesEverySurplusIdleConnection) {
    struct Restore {
        ~Restore() { toolkit::SqlPool::Instance().setSize(8); }
    } restore;
    toolkit::SqlPool::Instance().setSize(0); // none left idle by earlier tests
    toolkit::SqlPool::Instance().setSize(8);
    LockHolder holder;
    ASSERT_EQ("6", holdTogether(holder, 6)) << "the pool did not open six connections";
    EXPECT_EQ("6", holder.others("6")) << "idle connections before shrinking";
    toolkit::SqlPool::Instance().setSize(2);
    EXPECT_EQ("2", holder.others("2")) << "idle connections after shrinking to 2";
}

NettyHttpDeviceConfig deviceConfig(int dvId, int enable, const std::string &range) {
    NettyHttpDeviceConfig c;
    c.dvId = dvId;
    c.enableFlag = enable;
    c.attr1 = range;
    return c;
}

// Two trees that move the same devices between cars (B also has a device and a car of its
// own) run against device configurations, all at once. Two upserts of one new key can meet
// a duplicate-key error or a deadlock report: that is the server refusing a duplicate, so
// the workers count them; anything else fails the test. A final run alone must then leave
// exactly the tables that the same final run leaves after B and A ran one after the other.
TEST_F(Concurrency, SynchronisationsAndDeviceConfigurationsOnManyThreadsSettleOnTheLastRun) {
    using orlo::test::CarShape;
    const std::string treeA = orlo::test::smallTreeJson();
    const std::string treeB = orlo::test::treeJson(100, {{7, "Car B7", {{501, "Door B"}, {502, "Aisle B"}}},
                                                         {12, "Car B12", {{503, "Cab B"}}},
                                                         {9, "Car B9", {{504, "Extra"}}}});
    auto sync = [](const std::string &json) {
        NettyHttpCarInfo root;
        EXPECT_TRUE(root.jsonToObject(orlo::test::parse(json)));
        root.NettyClientDataSync();
    };
    auto finalRun = [&] {
        sync(treeA);
        for (int dv : {501, 502, 503}) {
            deviceConfig(dv, dv % 2, "range of " + std::to_string(dv)).NettyClientDataSync();
        }
    };
    sync(treeB);
    finalRun();
    const std::vector<orlo::test::TableRows> expected = orlo::test::snapshot(orlo::test::Columns::Updated);

    for (bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "stores in scopes" : "stores one statement at a time");
        orlo::test::resetTables();
        std::mutex mutex;
        std::map<std::string, int> refusals;
        std::atomic<int> runs{0};
        auto worker = [&](int id) {
            for (int round = 0; round < 100; ++round) {
                try {
                    if (id < 4 && scoped) {
                        // Sent ahead of their answers, each reply in one scope.
                        toolkit::SqlTransaction tx;
                        sync((id + round) % 2 ? treeA : treeB);
                        tx.commit();
                    } else if (id < 4) {
                        sync((id + round) % 2 ? treeA : treeB);
                    } else {
                        deviceConfig(501 + (id + round) % 3, round % 2, "range " + std::to_string(round))
                            .NettyClientDataSync();
                    }
                    ++runs;
                } catch (const toolkit::SqlException &e) {
                    const std::string text = e.what();
                    const bool duplicate = e.getErrorCode() == 1062u && text.rfind("Duplicate entry ", 0) == 0;
                    std::lock_guard<std::mutex> lock(mutex);
                    // A scope may also meet a row changed since its snapshot (1020, MariaDB 11.6+).
                    const bool conflict = scoped && toolkit::SqlTransaction::isConflict(e);
                    ++refusals[duplicate  ? "duplicate key"
                               : conflict ? "conflict"
                                          : std::to_string(e.getErrorCode()) + " " + text];
                }
            }
        };
        std::vector<std::thread> threads;
        for (int id = 0; id < 8; ++id) {
            threads.emplace_back(worker, id);
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        int refused = 0;
        for (const auto &[text, count] : refusals) {
            EXPECT_TRUE(text == "duplicate key" || text == "conflict" ||
                        text == "1213 Deadlock found when trying to get lock; try restarting transaction")
                << text;
            refused += count;
        }
        EXPECT_EQ(8 * 100, runs + refused);
        std::printf("%d of %d runs refused by the server%s\n", refused, 8 * 100, scoped ? " (stores in scopes)" : "");

        sync(treeB);
        finalRun();
        EXPECT_EQ("", orlo::test::difference(expected, orlo::test::snapshot(orlo::test::Columns::Updated)));
    }
}

} // namespace
