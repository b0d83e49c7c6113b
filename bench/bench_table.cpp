// Prints the figures of the benchmarks' JSON outputs as one table, with the ratios that
// matter: each measurement beside its baseline from the same run.
// Usage: bench_table [SERVER=]RESULT.json...
// A file named with SERVER= holds the durable figures of that server: the durable table
// gets a row for each, in the order given.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace {

struct Figure {
    double ns = 0; // real time per iteration
    std::map<std::string, double> counters;
};

using Figures = std::map<std::string, Figure>;

double toNanoseconds(const std::string &unit) {
    if (unit == "us") {
        return 1e3;
    }
    if (unit == "ms") {
        return 1e6;
    }
    if (unit == "s") {
        return 1e9;
    }
    return 1;
}

// A run that was repeated counts by its median; a single run by itself.
bool load(const char *path, Figures &figures, const std::string &prefix) {
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (!in || doc.HasParseError() || !doc.IsObject() || !doc.HasMember("benchmarks") || !doc["benchmarks"].IsArray()) {
        std::fprintf(stderr, "bench_table: %s is not a benchmark result\n", path);
        return false;
    }
    std::map<std::string, bool> fromMedian;
    for (const auto &b : doc["benchmarks"].GetArray()) {
        if (!b.IsObject() || !b.HasMember("run_name") || !b.HasMember("real_time") || b.HasMember("error_occurred")) {
            continue;
        }
        std::string name = b["run_name"].GetString();
        const std::string suffix = "/real_time";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            name.resize(name.size() - suffix.size());
        }
        // A benchmark of fixed iterations is named by its name alone.
        const std::size_t fixed = name.rfind("/iterations:");
        if (fixed != std::string::npos && name.find_first_not_of("0123456789", fixed + 12) == std::string::npos) {
            name.resize(fixed);
        }
        const bool aggregate = b.HasMember("run_type") && std::string(b["run_type"].GetString()) == "aggregate";
        if (aggregate && std::string(b["aggregate_name"].GetString()) != "median") {
            continue;
        }
        if (!aggregate && fromMedian[name]) {
            continue;
        }
        fromMedian[name] = aggregate;
        Figure f;
        f.ns = b["real_time"].GetDouble() * toNanoseconds(b["time_unit"].GetString());
        for (const auto &m : b.GetObject()) {
            if (m.value.IsNumber()) {
                f.counters[m.name.GetString()] = m.value.GetDouble();
            }
        }
        figures[prefix + name] = f;
    }
    return true;
}

const Figure *find(const Figures &figures, const std::string &name) {
    auto it = figures.find(name);
    return it == figures.end() ? nullptr : &it->second;
}

std::string number(double value, const char *format = "%.3g") {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string time(const Figure *f, double unit) { return f ? number(f->ns / unit, "%.4g") : "-"; }

std::string ratio(const Figure *a, const Figure *b) {
    return a && b && b->ns > 0 ? number(a->ns / b->ns, "%.2f") : "-";
}

std::string counter(const Figure *f, const char *name) {
    if (!f) {
        return "-";
    }
    auto it = f->counters.find(name);
    return it == f->counters.end() ? "-" : number(it->second, "%.2f");
}

void row(const std::vector<std::string> &cells) {
    std::string line = "|";
    for (const std::string &cell : cells) {
        line += " " + cell + " |";
    }
    std::puts(line.c_str());
}

void header(const std::vector<std::string> &cells) {
    row(cells);
    row(std::vector<std::string>(cells.size(), "---"));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_table RESULT.json...\n");
        return 64;
    }
    Figures figures;
    std::vector<std::string> servers;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], prefix;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos && arg.find('/') > eq) {
            servers.push_back(arg.substr(0, eq));
            prefix = servers.back() + ":";
            arg.erase(0, eq + 1);
        }
        if (!load(arg.c_str(), figures, prefix)) {
            return 1;
        }
    }

    std::puts("Reading a topology reply (times in µs; read = NettyHttpCarInfo::jsonToObject on the parsed document)\n");
    header({"tree", "parse", "read", "read / parse", "allocs/device", "bytes/device", "non-string allocs/device"});
    for (const char *tree : {"1x4", "16x32", "64x64"}) {
        const Figure *parse = find(figures, std::string("read/parse/") + tree);
        const Figure *read = find(figures, std::string("read/library/") + tree);
        row({tree, time(parse, 1e3), time(read, 1e3), ratio(read, parse), counter(read, "allocs/device"),
             counter(read, "bytes/device"), counter(read, "other_allocs/device")});
    }

    std::puts("\nSynchronising a topology tree, 16 devices per car, server with innodb_flush_log_at_trx_commit=0 "
              "(times in ms; (a) = mysql_ping + mysql_query per "
              "statement, (b) = mysql_query alone, same statements on one raw connection)\n");
    header({"devices", "statements", "steady sync", "(a)", "(b)", "sync / (a)", "sync / (b)", "µs/device",
            "per device / at 16", "first sync", "first (a)", "first / (a)"});
    const Figure *small = find(figures, "sync/steady/16");
    for (const char *devices : {"16", "256", "4096"}) {
        const std::string n = devices;
        const Figure *sync = find(figures, "sync/steady/" + n);
        const Figure *a = find(figures, "sync/steady_ping_query/" + n);
        const Figure *b = find(figures, "sync/steady_query/" + n);
        const Figure *first = find(figures, "sync/first/" + n);
        const Figure *firstA = find(figures, "sync/first_ping_query/" + n);
        const double count = std::stod(n);
        std::string perDevice = sync ? number(sync->ns / 1e3 / count, "%.2f") : "-";
        std::string growth = sync && small ? number((sync->ns / count) / (small->ns / 16), "%.2f") : "-";
        row({n, counter(sync, "statements"), time(sync, 1e6), time(a, 1e6), time(b, 1e6), ratio(sync, a),
             ratio(sync, b), perDevice, growth, time(first, 1e6), time(firstA, 1e6), ratio(first, firstA)});
    }

    // One row per server; figures given without a server make a row without its name.
    std::vector<std::string> prefixes;
    if (find(figures, "durable/autocommit/256") || find(figures, "durable/transaction/256")) {
        prefixes.push_back("");
    }
    for (const std::string &server : servers) {
        prefixes.push_back(server + ":");
    }
    bool headed = false;
    for (const std::string &prefix : prefixes) {
        const Figure *autocommit = find(figures, prefix + "durable/autocommit/256");
        const Figure *transaction = find(figures, prefix + "durable/transaction/256");
        const Figure *pinged = find(figures, prefix + "durable/tx_ping_query/256");
        const Figure *unpinged = find(figures, prefix + "durable/tx_query/256");
        const Figure *floor = find(figures, prefix + "durable/tx_floor/256");
        if (!autocommit && !transaction) {
            continue;
        }
        if (!headed) {
            std::printf("\nStoring 16 x 16 with every row changed, server with innodb_flush_log_at_trx_commit=%s "
                        "(times in ms; raw = the same statements in one transaction on a raw connection)\n\n",
                        counter(autocommit ? autocommit : transaction, "flush_log_at_trx_commit").substr(0, 1).c_str());
            header({"server", "statements", "autocommitted", "one transaction", "autocommitted / transaction",
                    "raw, ping + query", "raw, query", "ping's share", "transaction / raw query", "raw floor",
                    "transaction / floor", "locks held: transaction", "locks held: raw query", "locks held: floor"});
            headed = true;
        }
        std::string share = pinged && unpinged && pinged->ns > 0
                                ? number(100 * (pinged->ns - unpinged->ns) / pinged->ns, "%.0f %%")
                                : "-";
        row({prefix.empty() ? "-" : prefix.substr(0, prefix.size() - 1), counter(autocommit, "statements"),
             time(autocommit, 1e6), time(transaction, 1e6), ratio(autocommit, transaction), time(pinged, 1e6),
             time(unpinged, 1e6), share, ratio(transaction, unpinged), time(floor, 1e6), ratio(transaction, floor),
             counter(transaction, "lock_hold_ms"), counter(unpinged, "lock_hold_ms"), counter(floor, "lock_hold_ms")});
    }
    headed = false;
    for (const std::string &prefix : prefixes) {
        const Figure *transaction = find(figures, prefix + "durable/transaction/6500");
        const Figure *unpinged = find(figures, prefix + "durable/tx_query/6500");
        const Figure *floor = find(figures, prefix + "durable/tx_floor/6500");
        if (!transaction) {
            continue;
        }
        if (!headed) {
            std::puts("\nStoring 100 x 65 with every row changed, the same server (times in ms; raw = the same "
                      "statements in one transaction on a raw connection)\n");
            header({"server", "statements", "one transaction", "raw, query", "raw floor", "transaction / floor",
                    "raw query / floor", "locks held: transaction", "locks held: raw query", "locks held: floor"});
            headed = true;
        }
        row({prefix.empty() ? "-" : prefix.substr(0, prefix.size() - 1), counter(transaction, "statements"),
             time(transaction, 1e6), time(unpinged, 1e6), time(floor, 1e6), ratio(transaction, floor),
             ratio(unpinged, floor), counter(transaction, "lock_hold_ms"), counter(unpinged, "lock_hold_ms"),
             counter(floor, "lock_hold_ms")});
    }
    std::puts("\nBinding one value (ns per value, the eleven values of a device's insert)\n");
    header({"SqlWriter << (recorded)", "bound + composed", "mysql_real_escape_string", "composed / escape"});
    const Figure *writer = find(figures, "bind/writer/11");
    const Figure *compose = find(figures, "bind/compose/11");
    const Figure *escape = find(figures, "bind/escape/11");
    auto perValue = [](const Figure *f) { return f ? number(f->ns / 11, "%.1f") : std::string("-"); };
    row({perValue(writer), perValue(compose), perValue(escape), ratio(compose, escape)});

    std::puts("\nMaking a connection (µs; the layer sets the character set, reads it back and sets the statement "
              "limits; the raw client only connects)\n");
    header({"layer", "raw connect", "set-up per new session", "layer / raw"});
    const Figure *layer = find(figures, "connect/layer");
    const Figure *raw = find(figures, "connect/raw");
    row({time(layer, 1e3), time(raw, 1e3), layer && raw ? number((layer->ns - raw->ns) / 1e3, "%.4g") : "-",
         ratio(layer, raw)});
    return 0;
}
