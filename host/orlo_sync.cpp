// orlo-sync: the reference host. Replays captured server replies through liborlo_core into
// a unit's ORLO_DB, one line per reply, and says exactly why a reply was refused.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <pwd.h>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/pointer.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpNull.h"
#include "NettyHttpPeakValleyConfig.h"
#include "NettyHttpToken.h"
#include "Plan.h"
#include "ReadError.h"
#include "SyncPlan.h"
#include "Util/SqlPool.h"

#ifndef ORLO_VERSION
#define ORLO_VERSION "unknown"
#endif

namespace {

enum Status { kOk = 0, kRefused = 1, kDatabaseFailure = 2, kUsage = 64 };

const std::size_t kMaxReplyBytes = 64u << 20;

const char kUsageText[] = R"(Usage: orlo-sync [options] KIND [FILE...]

Reads captured management-server replies of one KIND and stores them in the
unit's database ORLO_DB, one line per reply. No FILE, or "-", reads standard input.

KIND is one of:
  topology         the train, its cars and their devices (TrainInfo, CarData, DataSources)
  crowding-degree  crowding-degree entries (appended to SystemConfig)
  peak-valley      peak/valley periods (appended to PeakValleyConfig)
  device-config    device algorithm settings (RecognitionRange and Play of DataSources)
  token            an authentication reply (read only; the tokens are never shown)
  empty            a reply whose content is not read

Options:
  --payload POINTER   the payload inside each reply, as a JSON Pointer, e.g. /data
                      (default: the whole reply). For the configuration kinds an
                      array payload is a list of entries, read and stored in order.
  --check             read only: connect to no database, store nothing
  --plan              show what storing would change, row by row, and store
                      nothing (SELECT statements only: a read-only account will do)
  --json              with --plan, one JSON object per reply instead
  --socket PATH       the server's Unix socket              (env ORLO_DB_SOCKET)
  --host HOST         the server's host, when not a socket  (env ORLO_DB_HOST)
  --port PORT         the server's TCP port, default 3306   (env ORLO_DB_PORT)
  --user USER         database user, default the OS user    (env ORLO_DB_USER)
  --database-password-file FILE
                      read the database password from FILE's first line
                      (or set ORLO_DB_PASSWORD; a password is never an argument)
  --charset NAME      connection character set, default utf8mb4
  --help, --version

A reply larger than 64 MiB is refused unread.
Exit status: 0 all replies read and stored, 1 a reply did not parse or read,
2 a database failure, 64 a usage error. Later files are processed after a failure.
)";

struct Options {
    std::string kind;
    std::vector<std::string> files;
    std::string payload;
    bool check = false;
    bool plan = false, json = false;
    std::string socket, host, user, passwordFile, charset = "utf8mb4";
    unsigned short port = 3306;
};

// Thrown for a usage error; main prints it with the usage hint.
struct UsageError {
    std::string message;
};

std::string envOr(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

unsigned short parsePort(const std::string &text) {
    char *end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || port <= 0 || port > 65535) {
        throw UsageError{"not a port number: " + text};
    }
    return static_cast<unsigned short>(port);
}

std::string osUser() {
    if (const passwd *pw = getpwuid(geteuid())) {
        return pw->pw_name;
    }
    return "";
}

Options parseOptions(int argc, char **argv) {
    Options o;
    o.socket = envOr("ORLO_DB_SOCKET", "");
    o.host = envOr("ORLO_DB_HOST", "");
    o.user = envOr("ORLO_DB_USER", osUser());
    std::string port = envOr("ORLO_DB_PORT", "");
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError{arg + " needs a value"};
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsageText, stdout);
            std::exit(kOk);
        } else if (arg == "--version") {
            std::printf("orlo-sync %s\n", ORLO_VERSION);
            std::exit(kOk);
        } else if (arg == "--payload") {
            o.payload = value();
        } else if (arg == "--check") {
            o.check = true;
        } else if (arg == "--plan") {
            o.plan = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--socket") {
            o.socket = value();
        } else if (arg == "--host") {
            o.host = value();
        } else if (arg == "--port") {
            port = value();
        } else if (arg == "--user") {
            o.user = value();
        } else if (arg == "--database-password-file") {
            o.passwordFile = value();
        } else if (arg == "--charset") {
            o.charset = value();
        } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            throw UsageError{"a password is never given as an argument: use --database-password-file or ORLO_DB_PASSWORD"};
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            throw UsageError{"unknown option " + arg};
        } else {
            positional.push_back(arg);
        }
    }
    if (!port.empty()) {
        o.port = parsePort(port);
    }
    if (positional.empty()) {
        throw UsageError{"KIND is missing"};
    }
    o.kind = positional.front();
    o.files.assign(positional.begin() + 1, positional.end());
    if (o.files.empty()) {
        o.files.push_back("-");
    }
    return o;
}

std::string databasePassword(const Options &o) {
    if (o.passwordFile.empty()) {
        return envOr("ORLO_DB_PASSWORD", "");
    }
    std::ifstream in(o.passwordFile);
    if (!in) {
        throw UsageError{"cannot read the password file " + o.passwordFile};
    }
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

// A server text shown on one line: control characters become '?'.
std::string printable(std::string text) {
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

// One kind of reply: reads a payload value and stores what it read.
struct Job {
    virtual ~Job() = default;
    // On false, `error` says why (the read diagnostic).
    virtual bool read(const rapidjson::Value &payload, std::string &error) = 0;
    virtual std::string summary() const = 0;
    // Stores and returns the number of statements issued; 0 when the kind stores nothing.
    virtual int store() = 0;
    virtual orlo::SyncPlan plan() const { return {}; }
};

struct TopologyJob : Job {
    NettyHttpCarInfo root;
    bool read(const rapidjson::Value &payload, std::string &error) override {
        if (!root.jsonToObject(payload)) {
            error = orlo::lastReadError();
            return false;
        }
        return true;
    }
    std::size_t devices() const {
        std::size_t n = 0;
        for (const auto &car : root.children) {
            n += car.children.size();
        }
        return n;
    }
    std::string summary() const override {
        return "train " + std::to_string(root.attr.carId) + " \"" + printable(root.attr.carName) + "\": " +
               std::to_string(root.children.size()) + " cars, " + std::to_string(devices()) + " devices";
    }
    int store() override {
        root.NettyClientDataSync();
        return static_cast<int>(orlo::syncStatements(root));
    }
    orlo::SyncPlan plan() const override { return orlo::planSync(root); }
};

// Configuration kinds: one entry, or an array of entries stored in order.
template <typename Entry>
struct EntriesJob : Job {
    const char *noun;
    std::vector<Entry> entries;
    explicit EntriesJob(const char *n) : noun(n) {}
    bool read(const rapidjson::Value &payload, std::string &error) override {
        if (!payload.IsArray()) {
            return readOne(payload, "", error);
        }
        for (rapidjson::SizeType i = 0; i < payload.Size(); ++i) {
            if (!readOne(payload[i], "[" + std::to_string(i) + "]", error)) {
                return false;
            }
        }
        return true;
    }
    bool readOne(const rapidjson::Value &value, const std::string &where, std::string &error) {
        Entry entry;
        if (!entry.jsonToObject(value)) {
            const std::string &why = orlo::lastReadError();
            error = where.empty() ? why : where + (why.rfind("expected", 0) == 0 ? ": " : ".") + why;
            return false;
        }
        entries.push_back(std::move(entry));
        return true;
    }
    std::string summary() const override { return std::to_string(entries.size()) + " " + noun; }
    int store() override {
        std::size_t statements = 0;
        for (Entry &entry : entries) {
            entry.NettyClientDataSync();
            statements += orlo::syncStatements(entry);
        }
        return static_cast<int>(statements);
    }
    orlo::SyncPlan plan() const override { return orlo::planSync(entries); }
};

struct TokenJob : Job {
    NettyHttpToken token;
    bool read(const rapidjson::Value &payload, std::string &error) override {
        if (!token.jsonToObject(payload)) {
            error = orlo::lastReadError();
            return false;
        }
        return true;
    }
    // The tokens are credentials: only their lengths are shown.
    std::string summary() const override {
        return "token read: authToken " + std::to_string(token.authToken.size()) + " bytes, refreshToken " +
               std::to_string(token.refreshToken.size()) + " bytes, expiration " +
               std::to_string(token.expiration.size()) + " bytes";
    }
    int store() override { return 0; }
};

struct EmptyJob : Job {
    NettyHttpNull reply;
    bool read(const rapidjson::Value &payload, std::string &) override { return reply.jsonToObject(payload); }
    std::string summary() const override { return "empty reply accepted"; }
    int store() override { return 0; }
};

std::unique_ptr<Job> makeJob(const std::string &kind) {
    if (kind == "topology") {
        return std::make_unique<TopologyJob>();
    } else if (kind == "crowding-degree") {
        return std::make_unique<EntriesJob<NettyHttpCrowdingDegreeConfig>>("crowding-degree entries");
    } else if (kind == "peak-valley") {
        return std::make_unique<EntriesJob<NettyHttpPeakValleyConfig>>("peak/valley periods");
    } else if (kind == "device-config") {
        return std::make_unique<EntriesJob<NettyHttpDeviceConfig>>("device configurations");
    } else if (kind == "token") {
        return std::make_unique<TokenJob>();
    } else if (kind == "empty") {
        return std::make_unique<EmptyJob>();
    }
    return nullptr;
}

// Reads a whole reply, refusing one above the size limit.
bool readReply(const std::string &file, std::string &text, std::string &error) {
    std::FILE *in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
    if (!in) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    text.clear();
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (text.size() + n > kMaxReplyBytes) {
            error = "larger than the 64 MiB limit; not read";
            break;
        }
        text.append(buffer, n);
    }
    bool ok = error.empty() && !std::ferror(in);
    if (error.empty() && !ok) {
        error = std::string("read error: ") + std::strerror(errno);
    }
    if (in != stdin) {
        std::fclose(in);
    }
    return ok;
}

class Replayer {
public:
    explicit Replayer(const Options &o) : _o(o) {
        if (!_o.payload.empty()) {
            _pointer = std::make_unique<rapidjson::Pointer>(_o.payload.c_str());
            if (!_pointer->IsValid()) {
                throw UsageError{"not a JSON Pointer: " + _o.payload};
            }
        }
    }

    // Returns the status of one reply and prints its line.
    int replay(const std::string &file) {
        const std::string name = file == "-" ? "<stdin>" : file;
        std::string text, error;
        if (!readReply(file, text, error)) {
            return report(kRefused, name + ": " + error);
        }
        rapidjson::Document doc;
        // Iterative parsing: nesting depth cannot exhaust the stack.
        doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
        if (doc.HasParseError()) {
            return report(kRefused, name + ": not JSON: " + rapidjson::GetParseError_En(doc.GetParseError()) +
                                        " (at byte " + std::to_string(doc.GetErrorOffset()) + ")");
        }
        const rapidjson::Value *payload = &doc;
        if (_pointer) {
            payload = _pointer->Get(doc);
            if (!payload) {
                return report(kRefused, name + ": no payload at " + _o.payload);
            }
        }
        std::unique_ptr<Job> job = makeJob(_o.kind);
        bool read = false;
        try {
            read = job->read(*payload, error);
        } catch (const std::bad_alloc &) {
            // The library's reads never throw, but the entries this host keeps may not fit.
            job.reset();
            error = "out of memory";
        }
        if (!read) {
            return report(kRefused, name + ": refused, nothing stored: " + error);
        }
        if (_o.check) {
            return report(kOk, name + ": " + job->summary() + " (check only, nothing stored)");
        }
        connect();
        if (_o.plan) {
            return plan(name, *job);
        }
        auto start = std::chrono::steady_clock::now();
        int statements = 0;
        try {
            statements = job->store();
        } catch (const toolkit::SqlException &e) {
            return report(kDatabaseFailure, name + ": " + job->summary() + "; database failure: " + printable(e.what()) +
                                                " [" + printable(e.getSql()) + "]");
        }
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (statements == 0) {
            return report(kOk, name + ": " + job->summary());
        }
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f ms", took.count());
        return report(kOk, name + ": " + job->summary() + "; stored in " + std::to_string(statements) +
                               " statements, " + ms);
    }

private:
    int plan(const std::string &name, const Job &job) {
        orlo::SyncPlan plan;
        try {
            plan = job.plan();
        } catch (const toolkit::SqlException &e) {
            return report(kDatabaseFailure, name + ": " + job.summary() + "; database failure while planning: " +
                                                printable(e.what()) + " [" + printable(e.getSql()) + "]");
        }
        const orlo::host::PlanSubject subject{name, _o.kind};
        return report(kOk, _o.json ? orlo::host::planJson(subject, plan) : orlo::host::planText(subject, plan));
    }

    void connect() {
        if (_connected) {
            return;
        }
        std::string host = _o.socket.empty() && !_o.host.empty() ? _o.host : "localhost";
        toolkit::SqlPool::Instance().Init(host, _o.port, "ORLO_DB", _o.user, databasePassword(_o), _o.charset,
                                          _o.socket);
        _connected = true;
    }

    static int report(int status, const std::string &line) {
        std::FILE *out = status == kOk ? stdout : stderr;
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
        return status;
    }

    const Options &_o;
    std::unique_ptr<rapidjson::Pointer> _pointer;
    bool _connected = false;
};

} // namespace

int main(int argc, char **argv) {
    try {
        Options options = parseOptions(argc, argv);
        if (!makeJob(options.kind)) {
            throw UsageError{"unknown KIND " + options.kind};
        }
        if (!options.passwordFile.empty()) {
            databasePassword(options); // a missing file is a usage error before any reply
        }
        Replayer replayer(options);
        bool progress = options.files.size() > 1 && isatty(STDERR_FILENO);
        int worst = kOk;
        for (std::size_t i = 0; i < options.files.size(); ++i) {
            if (progress) {
                std::fprintf(stderr, "[%zu/%zu] %s\n", i + 1, options.files.size(), options.files[i].c_str());
            }
            int status = replayer.replay(options.files[i]);
            if (status == kDatabaseFailure || (status == kRefused && worst == kOk)) {
                worst = status;
            }
        }
        return worst;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "orlo-sync: %s\nTry 'orlo-sync --help'.\n", e.message.c_str());
        return kUsage;
    }
}
