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

void emptyTopologyTables() {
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

// Trees are made, read and captured once per size, outside any timing.
Tree &tree(int devices) {
    static std::map<int, std::unique_ptr<Tree>> trees;
    std::unique_ptr<Tree> &slot = trees[devices];
    if (!slot) {
        auto t = std::make_unique<Tree>();
        t->devices = devices;
        const int cars = devices / kDevicesPerCar;
        const std::string text = orlo::bench::topologyReply(cars, kDevicesPerCar);
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        if (doc.HasParseError() || !t->root.jsonToObject(doc["data"])) {
            throw std::runtime_error("the generated reply was refused");
        }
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

void syncSteady(benchmark::State &state, int devices) {
    guarded(state, [&] {
        Tree &t = steadyTree(devices);
        for (auto _ : state) {
            t.root.NettyClientDataSync();
        }
        counters(state, t);
    });
}

void baselineSteady(benchmark::State &state, int devices, bool ping) {
    guarded(state, [&] {
        Tree &t = steadyTree(devices);
        for (auto _ : state) {
            for (const std::string &sql : t.steady) {
                if (ping) {
                    g_raw->ping();
                }
                g_raw->send(sql);
            }
        }
        counters(state, t);
    });
}

void syncFirst(benchmark::State &state, int devices) {
    guarded(state, [&] {
        Tree &t = tree(devices);
        for (auto _ : state) {
            state.PauseTiming();
            emptyTopologyTables();
            state.ResumeTiming();
            t.root.NettyClientDataSync();
        }
        counters(state, t);
    });
}

void baselineFirst(benchmark::State &state, int devices) {
    guarded(state, [&] {
        Tree &t = tree(devices);
        for (auto _ : state) {
            state.PauseTiming();
            emptyTopologyTables();
            state.ResumeTiming();
            for (const std::string &sql : t.first) {
                g_raw->ping();
                g_raw->send(sql);
            }
        }
        counters(state, t);
    });
}

// The durable figures: 16 cars x 16 devices whose rows all change at every run (an unchanged
// row costs the server no log write), stored as two versions in turn that differ in the
// updateTime of every row. scripts/bench.sh runs them on a server that flushes its log at
// every commit, as a unit's does.
const int kDurableDevices = 256;

struct ChangingTree {
    NettyHttpCarInfo roots[2];
    std::vector<std::string> statements[2]; // storing version i over the other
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

ChangingTree &changingTree() {
    static std::unique_ptr<ChangingTree> made;
    if (!made) {
        auto t = std::make_unique<ChangingTree>();
        for (int i = 0; i < 2; ++i) {
            t->roots[i] = tree(kDurableDevices).root;
            stamp(t->roots[i], i ? "2026-12-24 08:00:01" : "2026-12-24 08:00:00");
        }
        emptyTopologyTables();
        t->roots[1].NettyClientDataSync();
        for (int i = 0; i < 2; ++i) {
            t->statements[i] = captureStatements([&] { t->roots[i].NettyClientDataSync(); });
        }
        made = std::move(t);
    }
    return *made;
}

void durableCounters(benchmark::State &state) {
    state.counters["devices"] = kDurableDevices;
    state.counters["statements"] = static_cast<double>(changingTree().statements[0].size());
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
void durableSync(benchmark::State &state, bool transaction) {
    guarded(state, [&] {
        ChangingTree &t = changingTree();
        LockHold hold;
        int turn = 0;
        for (auto _ : state) {
            NettyHttpCarInfo &root = t.roots[turn ^= 1];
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
        durableCounters(state);
        if (transaction) {
            hold.report(state);
        }
    });
}

// The same statements in one transaction on a raw connection, with or without a ping before
// each: what the ping would cost inside a scope.
void durableRawTransaction(benchmark::State &state, bool ping) {
    guarded(state, [&] {
        ChangingTree &t = changingTree();
        LockHold hold;
        int turn = 0;
        for (auto _ : state) {
            g_raw->send("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
            g_raw->send("START TRANSACTION");
            hold.first();
            for (const std::string &sql : t.statements[turn ^= 1]) {
                if (ping) {
                    g_raw->ping();
                }
                g_raw->send(sql);
            }
            g_raw->send("COMMIT");
            hold.committed();
        }
        durableCounters(state);
        hold.report(state);
    });
}

// The floor of the same statements on a raw connection: every lookup sent before any answer
// is read, then every write likewise, then COMMIT once each answer was checked. The rows are
// all there, so each lookup finds its row and the writes are the updates captured.
void durableRawFloor(benchmark::State &state) {
    guarded(state, [&] {
        ChangingTree &t = changingTree();
        std::vector<std::string> lookups[2], writes[2];
        for (int i = 0; i < 2; ++i) {
            for (const std::string &sql : t.statements[i]) {
                (sql.rfind("SELECT ", 0) == 0 ? lookups[i] : writes[i]).push_back(sql);
            }
        }
        LockHold hold;
        int turn = 0;
        for (auto _ : state) {
            turn ^= 1;
            g_raw->send("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
            g_raw->send("START TRANSACTION");
            hold.first();
            for (const std::vector<std::string> *batch : {&lookups[turn], &writes[turn]}) {
                for (const std::string &sql : *batch) {
                    g_raw->sendAhead(sql);
                }
                for (const std::string &sql : *batch) {
                    if (g_raw->receive(sql) != (batch == &lookups[turn])) {
                        throw std::runtime_error(sql.substr(0, 80) + ": a lookup without its row");
                    }
                }
            }
            g_raw->send("COMMIT");
            hold.committed();
        }
        durableCounters(state);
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
                 benchmark::RegisterBenchmark(("sync/steady/" + n).c_str(), syncSteady, devices),
                 benchmark::RegisterBenchmark(("sync/steady_ping_query/" + n).c_str(), baselineSteady, devices, true),
                 benchmark::RegisterBenchmark(("sync/steady_query/" + n).c_str(), baselineSteady, devices, false),
                 benchmark::RegisterBenchmark(("sync/first/" + n).c_str(), syncFirst, devices),
                 benchmark::RegisterBenchmark(("sync/first_ping_query/" + n).c_str(), baselineFirst, devices),
             }) {
            b->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    const std::string durable = std::to_string(kDurableDevices);
    for (auto *b : {
             benchmark::RegisterBenchmark(("durable/autocommit/" + durable).c_str(), durableSync, false),
             benchmark::RegisterBenchmark(("durable/transaction/" + durable).c_str(), durableSync, true),
             benchmark::RegisterBenchmark(("durable/tx_ping_query/" + durable).c_str(), durableRawTransaction, true),
             benchmark::RegisterBenchmark(("durable/tx_query/" + durable).c_str(), durableRawTransaction, false),
             benchmark::RegisterBenchmark(("durable/tx_floor/" + durable).c_str(), durableRawFloor),
         }) {
        b->Unit(benchmark::kMillisecond)->UseRealTime();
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

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
