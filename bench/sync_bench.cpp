// Storing a topology tree: NettyHttpCarInfo::NettyClientDataSync against the private
// server, beside baselines that send the very same statements on one raw client
// connection: (a) mysql_ping and mysql_real_query per statement, what the SQL layer has to
// do, and (b) mysql_real_query alone. The statements are the ones the synchronisation
// itself sent, taken once from the server's general query log (as a table) before any
// timing. Also the cost of binding a value (recorded at `<<`, escaped when the statement is
// composed on the connection that runs it) against a bare mysql_real_escape_string, and the
// cost of a new session of the layer against a bare connect.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <rapidjson/document.h>

#include "NettyHttpCarInfo.h"
#include "PayloadRows.h"
#include "SyncPlan.h"
#include "TopologyReply.h"
#include "BenchMain.h"
#include "Util/SqlPool.h"
#include "Util/SqlTransaction.h"

namespace {

const int kDevicesPerCar = 16;
const int kTreeSizes[] = {16, 256, 4096};
const char *const kTopologyTables[] = {"TrainInfo", "CarData", "DataSources"};

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

class RawConnection {
public:
    RawConnection(const std::string &socket, const std::string &user) : _mysql(mysql_init(nullptr)) {
        if (!_mysql || mysql_optionsv(_mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
            !mysql_real_connect(_mysql, "localhost", user.c_str(), "", "ORLO_DB", 0, socket.c_str(), 0)) {
            throw std::runtime_error(std::string("raw connection: ") + (_mysql ? mysql_error(_mysql) : "no memory"));
        }
    }
    ~RawConnection() { mysql_close(_mysql); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    MYSQL *handle() const { return _mysql; }

    // One statement as the baselines send it: the text, then its result fetched and freed.
    void send(const std::string &sql) {
        if (mysql_real_query(_mysql, sql.data(), sql.size()) != 0) {
            throw std::runtime_error(sql.substr(0, 80) + ": " + mysql_error(_mysql));
        }
        if (MYSQL_RES *res = mysql_store_result(_mysql)) {
            mysql_free_result(res);
        } else if (mysql_field_count(_mysql) != 0) {
            throw std::runtime_error(sql.substr(0, 80) + ": " + mysql_error(_mysql));
        }
    }

    // A statement sent without reading its answer, and the oldest answer due: whether it
    // held a row.
    void sendAhead(const std::string &sql) {
        if (mysql_send_query(_mysql, sql.data(), sql.size()) != 0) {
            throw std::runtime_error(sql.substr(0, 80) + ": " + mysql_error(_mysql));
        }
    }
    bool receive(const std::string &sql) {
        if (mysql_read_query_result(_mysql) != 0) {
            throw std::runtime_error(sql.substr(0, 80) + ": " + mysql_error(_mysql));
        }
        MYSQL_RES *res = mysql_store_result(_mysql);
        if (!res) {
            if (mysql_field_count(_mysql) != 0) {
                throw std::runtime_error(sql.substr(0, 80) + ": " + mysql_error(_mysql));
            }
            return false;
        }
        const bool row = mysql_num_rows(res) > 0;
        mysql_free_result(res);
        return row;
    }

    void ping() {
        if (mysql_ping(_mysql) != 0) {
            throw std::runtime_error(std::string("mysql_ping: ") + mysql_error(_mysql));
        }
    }

    // The first column of every row, byte for byte.
    std::vector<std::string> column(const std::string &sql) {
        if (mysql_real_query(_mysql, sql.data(), sql.size()) != 0) {
            throw std::runtime_error(sql + ": " + mysql_error(_mysql));
        }
        std::vector<std::string> values;
        MYSQL_RES *res = mysql_store_result(_mysql);
        if (!res) {
            throw std::runtime_error(sql + ": no result");
        }
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long *lengths = mysql_fetch_lengths(res);
            values.emplace_back(row[0] ? row[0] : "", row[0] ? lengths[0] : 0);
        }
        mysql_free_result(res);
        return values;
    }

private:
    MYSQL *_mysql;
};

RawConnection *g_raw = nullptr;
toolkit::SqlConnection::Rows g_rows;
toolkit::SqlConnection *g_conn = nullptr;

// The durable tree whose rows the tables hold, if any.
const void *g_tablesHold = nullptr;

void emptyTopologyTables() {
    g_tablesHold = nullptr;
    for (const char *table : kTopologyTables) {
        g_raw->send(std::string("TRUNCATE TABLE ORLO_DB.") + table);
    }
}

// The statements that the server receives from others while `work` runs.
template <typename Work>
std::vector<std::string> captureStatements(Work &&work) {
    const std::string wasOn = g_raw->column("SELECT @@global.general_log").at(0);
    const std::string output = g_raw->column("SELECT @@global.log_output").at(0);
    g_raw->send("SET GLOBAL general_log=0");
    g_raw->send("SET GLOBAL log_output='TABLE'");
    g_raw->send("TRUNCATE TABLE mysql.general_log");
    g_raw->send("SET GLOBAL general_log=1");
    work();
    g_raw->send("SET GLOBAL general_log=0");
    std::vector<std::string> statements = g_raw->column(
        "SELECT argument FROM mysql.general_log WHERE command_type='Query' AND thread_id<>CONNECTION_ID()");
    g_raw->send("TRUNCATE TABLE mysql.general_log");
    g_raw->send("SET GLOBAL log_output='" + output + "'");
    g_raw->send("SET GLOBAL general_log=" + wasOn);
    return statements;
}

struct Tree {
    int devices = 0;
    NettyHttpCarInfo root;
    std::vector<std::string> first;  // into empty tables
    std::vector<std::string> steady; // every row already there
};

NettyHttpCarInfo readReply(int cars, int devicesPerCar) {
    const std::string text = orlo::bench::topologyReply(cars, devicesPerCar);
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    NettyHttpCarInfo root;
    if (doc.HasParseError() || !root.jsonToObject(doc["data"])) {
        throw std::runtime_error("the generated reply was refused");
    }
    return root;
}

// Trees are made, read and captured once per size, outside any timing.
Tree &tree(int devices) {
    static std::map<int, std::unique_ptr<Tree>> trees;
    std::unique_ptr<Tree> &slot = trees[devices];
    if (!slot) {
        auto t = std::make_unique<Tree>();
        t->devices = devices;
        t->root = readReply(devices / kDevicesPerCar, kDevicesPerCar);
        emptyTopologyTables();
        // The pool's connection is made first, so that its session set-up is not counted:
        // a synchronisation on a connection already made sends only its own statements.
        toolkit::SqlWriter("SELECT 1", true) << g_rows;
        t->first = captureStatements([&] { t->root.NettyClientDataSync(); });
        t->steady = captureStatements([&] { t->root.NettyClientDataSync(); });
        const std::size_t expected = orlo::syncStatements(t->root);
        if (t->first.size() != expected || t->steady.size() != expected) {
            throw std::runtime_error("captured " + std::to_string(t->first.size()) + " and " +
                                     std::to_string(t->steady.size()) + " statements, expected " +
                                     std::to_string(expected));
        }
        slot = std::move(t);
    }
    return *slot;
}

// The tables hold exactly this tree, every row written once.
Tree &steadyTree(int devices) {
    Tree &t = tree(devices);
    emptyTopologyTables();
    t.root.NettyClientDataSync();
    return t;
}

void counters(benchmark::State &state, const Tree &t) {
    state.counters["devices"] = t.devices;
    state.counters["statements"] = static_cast<double>(t.steady.size());
}

// Runs `body` and turns a failure into the benchmark's error, so the run goes on.
template <typename Body>
void guarded(benchmark::State &state, Body &&body) {
    try {
        body();
    } catch (const toolkit::SqlException &e) {
        state.SkipWithError(e.what());
    } catch (const std::runtime_error &e) {
        state.SkipWithError(e.what());
    }
}

// Runs `store` on the tree of `devices` once per iteration: over its own rows (steady), or
// into tables emptied outside the timing.
template <typename Store>
void timedStores(benchmark::State &state, int devices, bool steady, Store &&store) {
    guarded(state, [&] {
        Tree &t = steady ? steadyTree(devices) : tree(devices);
        for (auto _ : state) {
            if (!steady) {
                state.PauseTiming();
                emptyTopologyTables();
                state.ResumeTiming();
            }
            store(t);
        }
        counters(state, t);
    });
}

void sync(benchmark::State &state, int devices, bool steady) {
    timedStores(state, devices, steady, [](Tree &t) { t.root.NettyClientDataSync(); });
}

// The captured statements on the raw connection, with or without a ping before each.
void baseline(benchmark::State &state, int devices, bool steady, bool ping) {
    timedStores(state, devices, steady, [&](Tree &t) {
        for (const std::string &sql : steady ? t.steady : t.first) {
            if (ping) {
                g_raw->ping();
            }
            g_raw->send(sql);
        }
    });
}

// The durable figures: trees whose rows all change at every run (an unchanged row costs the
// server no log write), stored as two versions in turn that differ in the updateTime of
// every row. scripts/bench.sh runs them on a server that flushes its log at every commit, as
// a unit's does. 16 x 16 is the usual reply; 100 x 65 a large one.
struct DurableShape {
    int cars;
    int devices;    // per car
    int iterations; // per repetition; 0: as the run's minimum time asks
    std::string name() const { return std::to_string(cars * devices); }
};

const DurableShape kDurable = {16, 16, 0};
const DurableShape kDurableLarge = {100, 65, 2};

struct ChangingTree {
    NettyHttpCarInfo roots[2];
    std::vector<std::string> statements[2]; // storing version i over the other
    int stored = 0;                         // the version the tables hold

    // The version to store next, the one the tables do not hold, so that every row changes.
    int next() { return stored ^= 1; }
};

void stamp(NettyHttpCarInfo &root, const std::string &time) {
    root.attr.updateTime = time;
    for (auto &car : root.children) {
        car.attr.updateTime = time;
        for (auto &device : car.children) {
            device.attr.updateTime = time;
        }
    }
}

ChangingTree &changingTree(const DurableShape &shape) {
    static std::map<std::string, std::unique_ptr<ChangingTree>> made;
    std::unique_ptr<ChangingTree> &slot = made[shape.name()];
    if (!slot) {
        auto t = std::make_unique<ChangingTree>();
        t->roots[0] = readReply(shape.cars, shape.devices);
        t->roots[1] = t->roots[0];
        for (int i = 0; i < 2; ++i) {
            stamp(t->roots[i], i ? "2026-12-24 08:00:01" : "2026-12-24 08:00:00");
        }
        emptyTopologyTables();
        {
            toolkit::SqlTransaction tx;
            t->roots[1].NettyClientDataSync();
            tx.commit();
        }
        for (int i = 0; i < 2; ++i) {
            t->statements[i] = captureStatements([&] { t->roots[i].NettyClientDataSync(); });
        }
        t->stored = 1;
        g_tablesHold = t.get();
        slot = std::move(t);
    }
    return *slot;
}

// The tables hold one version of the shape's tree, filled again (in one transaction, so
// quickly) when another tree was stored since.
ChangingTree &storedTree(const DurableShape &shape) {
    ChangingTree &t = changingTree(shape);
    if (g_tablesHold != &t) {
        emptyTopologyTables();
        toolkit::SqlTransaction tx;
        t.roots[t.stored].NettyClientDataSync();
        tx.commit();
        g_tablesHold = &t;
    }
    return t;
}

void durableCounters(benchmark::State &state, const DurableShape &shape, const ChangingTree &t) {
    state.counters["devices"] = shape.cars * shape.devices;
    state.counters["statements"] = static_cast<double>(t.statements[0].size());
    state.counters["flush_log_at_trx_commit"] =
        std::stod(g_raw->column("SELECT @@global.innodb_flush_log_at_trx_commit").at(0));
}

// The time a store holds its locks: from its first statement, which takes the first, to the
// end of its COMMIT; the mean per store, in ms.
class LockHold {
public:
    void first() { _from = std::chrono::steady_clock::now(); }
    void committed() {
        _total += std::chrono::steady_clock::now() - _from;
        ++_stores;
    }
    void report(benchmark::State &state) const {
        state.counters["lock_hold_ms"] = _stores ? _total.count() / _stores : 0;
    }

private:
    std::chrono::steady_clock::time_point _from;
    std::chrono::duration<double, std::milli> _total{0};
    int _stores = 0;
};

// The library's statements as they run by themselves (each its own commit), or in one scope.
void durableSync(benchmark::State &state, const DurableShape &shape, bool transaction) {
    guarded(state, [&] {
        ChangingTree &t = storedTree(shape);
        LockHold hold;
        for (auto _ : state) {
            NettyHttpCarInfo &root = t.roots[t.next()];
            if (transaction) {
                toolkit::SqlTransaction tx;
                hold.first();
                root.NettyClientDataSync();
                tx.commit();
                hold.committed();
            } else {
                root.NettyClientDataSync();
            }
        }
        durableCounters(state, shape, t);
        if (transaction) {
            hold.report(state);
        }
    });
}

// The same statements in one transaction on a raw connection, with or without a ping before
// each: what the ping would cost inside a scope.
void durableRawTransaction(benchmark::State &state, const DurableShape &shape, bool ping) {
    guarded(state, [&] {
        ChangingTree &t = storedTree(shape);
        LockHold hold;
        for (auto _ : state) {
            const std::vector<std::string> &statements = t.statements[t.next()];
            g_raw->send("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
            g_raw->send("START TRANSACTION");
            hold.first();
            for (const std::string &sql : statements) {
                if (ping) {
                    g_raw->ping();
                }
                g_raw->send(sql);
            }
            g_raw->send("COMMIT");
            hold.committed();
        }
        durableCounters(state, shape, t);
        hold.report(state);
    });
}

// The floor's bound on answers left unread, the scope's own: a client that sent on without
// reading could block on a full socket while the server blocks on writing an answer to it.
const std::size_t kFloorWindow = 32;

// The floor of the same statements on a raw connection: all lookups sent ahead of their
// answers (never more than kFloorWindow unread), every answer read, then all writes
// likewise, then COMMIT once each answer was checked. The rows are all there, so each lookup
// finds its row and the writes are the updates captured.
void durableRawFloor(benchmark::State &state, const DurableShape &shape) {
    guarded(state, [&] {
        ChangingTree &t = storedTree(shape);
        std::vector<std::string> lookups[2], writes[2];
        for (int i = 0; i < 2; ++i) {
            for (const std::string &sql : t.statements[i]) {
                (sql.rfind("SELECT ", 0) == 0 ? lookups[i] : writes[i]).push_back(sql);
            }
        }
        const auto check = [](const std::string &sql, bool lookup) {
            if (g_raw->receive(sql) != lookup) {
                throw std::runtime_error(sql.substr(0, 80) + (lookup ? ": a lookup without its row" : ": rows"));
            }
        };
        LockHold hold;
        for (auto _ : state) {
            const int version = t.next();
            g_raw->send("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
            g_raw->send("START TRANSACTION");
            hold.first();
            for (const std::vector<std::string> *batch : {&lookups[version], &writes[version]}) {
                const bool lookup = batch == &lookups[version];
                std::size_t read = 0;
                for (std::size_t sent = 0; sent < batch->size(); ++sent) {
                    if (sent - read == kFloorWindow) {
                        check((*batch)[read++], lookup);
                    }
                    g_raw->sendAhead((*batch)[sent]);
                }
                while (read < batch->size()) {
                    check((*batch)[read++], lookup);
                }
            }
            g_raw->send("COMMIT");
            hold.committed();
        }
        durableCounters(state, shape, t);
        hold.report(state);
    });
}

// The device insert as the synchronisation sends it: the library's own statement and binding.
const auto &kDeviceInsert = orlo::detail::kDeviceRule.insert;

orlo::detail::Values<kDeviceInsert.marks.size()> deviceValues() {
    const CarBasicData &device = tree(kTreeSizes[0]).root.children.at(0).children.at(0);
    return kDeviceInsert.bind(orlo::detail::deviceRow(101, device));
}

// The values of one device's insert, bound as the synchronisation binds them.
void bindWriter(benchmark::State &state) {
    guarded(state, [&] {
        const auto values = deviceValues();
        for (auto _ : state) {
            toolkit::SqlWriter insert(kDeviceInsert.text, true);
            for (const std::string &value : values) {
                insert << value;
            }
            benchmark::DoNotOptimize(insert);
        }
        state.counters["values"] = static_cast<double>(values.size());
    });
}

// The same values bound and composed into the statement's text on a connection of the
// layer, as a run does after its ping.
void bindCompose(benchmark::State &state) {
    guarded(state, [&] {
        const auto values = deviceValues();
        using Kind = toolkit::SqlStatement::Kind;
        for (auto _ : state) {
            toolkit::SqlStatement insert(kDeviceInsert.text);
            for (const std::string &value : values) {
                insert.bind(Kind::Text, value);
            }
            std::string text = g_conn->compose(insert);
            benchmark::DoNotOptimize(text);
        }
        state.counters["values"] = static_cast<double>(values.size());
    });
}

void bindEscape(benchmark::State &state) {
    guarded(state, [&] {
        const auto values = deviceValues();
        std::vector<char> buffer(2 * 1024 + 1);
        for (auto _ : state) {
            for (const std::string &value : values) {
                unsigned long n = mysql_real_escape_string(g_raw->handle(), buffer.data(), value.data(), value.size());
                benchmark::DoNotOptimize(n);
            }
        }
        state.counters["values"] = static_cast<double>(values.size());
    });
}

std::string g_socket, g_user;

// A new session as the layer makes it (connect, then the character set set and read back
// and the statement limits set) against a bare connect of the client with the same
// character set: the difference is what a reconnect costs beyond the connect itself.
void connectLayer(benchmark::State &state) {
    guarded(state, [&] {
        for (auto _ : state) {
            toolkit::SqlConnection conn("localhost", 0, "ORLO_DB", g_user, "", "utf8mb4", g_socket);
            benchmark::DoNotOptimize(conn);
        }
    });
}

void connectRaw(benchmark::State &state) {
    guarded(state, [&] {
        for (auto _ : state) {
            RawConnection conn(g_socket, g_user);
            benchmark::DoNotOptimize(conn);
        }
    });
}

} // namespace

int main(int argc, char **argv) {
    const std::string socket = environment("ORLO_DB_SOCKET");
    const std::string user = environment("ORLO_DB_USER");
    if (socket.empty() || user.empty()) {
        std::fprintf(stderr, "ORLO_DB_SOCKET and ORLO_DB_USER are not set: run scripts/bench.sh\n");
        return 2;
    }
    g_socket = socket;
    g_user = user;
    toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", user, "", "utf8mb4", socket);
    std::unique_ptr<RawConnection> raw;
    try {
        raw = std::make_unique<RawConnection>(socket, user);
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    g_raw = raw.get();
    std::unique_ptr<toolkit::SqlConnection> conn;
    try {
        conn = std::make_unique<toolkit::SqlConnection>("localhost", 0, "ORLO_DB", user, "", "utf8mb4", socket);
    } catch (const toolkit::SqlException &e) {
        std::fprintf(stderr, "connection of the layer: %s\n", e.what());
        return 2;
    }
    g_conn = conn.get();

    for (int devices : kTreeSizes) {
        const std::string n = std::to_string(devices);
        for (auto *b : {
                 benchmark::RegisterBenchmark(("sync/steady/" + n).c_str(), sync, devices, true),
                 benchmark::RegisterBenchmark(("sync/steady_ping_query/" + n).c_str(), baseline, devices, true, true),
                 benchmark::RegisterBenchmark(("sync/steady_query/" + n).c_str(), baseline, devices, true, false),
                 benchmark::RegisterBenchmark(("sync/first/" + n).c_str(), sync, devices, false),
                 benchmark::RegisterBenchmark(("sync/first_ping_query/" + n).c_str(), baseline, devices, false, true),
             }) {
            b->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    const std::string durable = kDurable.name();
    for (auto *b : {
             benchmark::RegisterBenchmark(("durable/autocommit/" + durable).c_str(), durableSync, kDurable, false),
             benchmark::RegisterBenchmark(("durable/tx_ping_query/" + durable).c_str(), durableRawTransaction, kDurable,
                                          true),
         }) {
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    // Scope, one by one and floor, for both shapes: the comparison that must hold at any size.
    for (const DurableShape &shape : {kDurable, kDurableLarge}) {
        const std::string n = shape.name();
        for (auto *b : {
                 benchmark::RegisterBenchmark(("durable/transaction/" + n).c_str(), durableSync, shape, true),
                 benchmark::RegisterBenchmark(("durable/tx_query/" + n).c_str(), durableRawTransaction, shape, false),
                 benchmark::RegisterBenchmark(("durable/tx_floor/" + n).c_str(), durableRawFloor, shape),
             }) {
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (shape.iterations > 0) {
                b->Iterations(shape.iterations);
            }
        }
    }
    const std::string marks = std::to_string(kDeviceInsert.marks.size());
    benchmark::RegisterBenchmark(("bind/writer/" + marks).c_str(), bindWriter)
        ->Unit(benchmark::kNanosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("bind/compose/" + marks).c_str(), bindCompose)
        ->Unit(benchmark::kNanosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("bind/escape/" + marks).c_str(), bindEscape)
        ->Unit(benchmark::kNanosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("connect/layer", connectLayer)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("connect/raw", connectRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

    return orlo::bench::runRegistered(argc, argv);
}
