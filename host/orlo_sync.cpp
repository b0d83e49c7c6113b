// orlo-sync: the reference host. Replays captured server replies through liborlo_core into
// a unit's ORLO_DB, one line per reply, and says exactly why a reply was refused.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "CommandLine.h"
#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpNull.h"
#include "NettyHttpPeakValleyConfig.h"
#include "NettyHttpToken.h"
#include "Plan.h"
#include "ReadError.h"
#include "ReplyText.h"
#include "Report.h"
#include "SyncPlan.h"
#include "Text.h"
#include "Util/SqlPool.h"
#include "Util/SqlTransaction.h"

using namespace orlo::host;

namespace {

// Where and why a read failed, from the library's record of it; `where` prefixes the path
// of an entry inside a list.
void readFailure(Outcome &out, const std::string &where = "") {
    const orlo::ReadFailure &failure = orlo::lastReadFailure();
    out.refusalPath = where.empty() ? failure.path : failure.path.empty() ? where : where + "." + failure.path;
    out.refusalReason = failure.reason;
}

// Adds the statements the library runs meanwhile to out.statements, also when it throws.
class Counted {
public:
    explicit Counted(Outcome &out) : _out(out), _from(toolkit::SqlPool::threadStatements()) {}
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
    ~Counted() { _out.statements += static_cast<int>(toolkit::SqlPool::threadStatements() - _from); }

private:
    Outcome &_out;
    uint64_t _from;
};

// One kind of reply: reads a payload value and stores what it read.
struct Job {
    virtual ~Job() = default;
    // On false, fills the refusal of `out`.
    virtual bool read(const rapidjson::Value &payload, const Options &o, Outcome &out) = 0;
    virtual void describe(Outcome &out) const = 0;
    // Stores, counting the library's statements into out.statements.
    virtual void store(Outcome &out) = 0;
    // The statements storing sends; 0 when the kind stores nothing.
    virtual std::size_t statementsToSend() const { return 0; }
    // What storing would change; empty for the kinds that store nothing.
    virtual orlo::SyncPlan plan() const { return {}; }
};

struct TopologyJob : Job {
    NettyHttpCarInfo root;
    bool read(const rapidjson::Value &payload, const Options &o, Outcome &out) override {
        if (!root.jsonToObject(payload)) {
            readFailure(out);
            return false;
        }
        if (root.children.empty() && !o.allowEmptyTopology) {
            out.refusalPath = "children";
            out.refusalReason = "no cars; storing it would delete every car row and mark every device removed "
                                "(--allow-empty-topology stores it)";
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
    void describe(Outcome &out) const override {
        out.summary = "train " + std::to_string(root.attr.carId) + " \"" +
                      printable(maskCredentials(root.attr.carName)) + "\": " + counted(root.children.size(), "car") +
                      ", " + counted(devices(), "device");
        out.read = {{"train", std::to_string(root.attr.carId), true},
                    {"carName", root.attr.carName, false},
                    {"cars", std::to_string(root.children.size()), true},
                    {"devices", std::to_string(devices()), true}};
    }
    void store(Outcome &out) override {
        Counted counted(out);
        root.NettyClientDataSync();
    }
    std::size_t statementsToSend() const override { return orlo::syncStatements(root); }
    orlo::SyncPlan plan() const override { return orlo::planSync(root); }
};

// Configuration kinds: one entry, or an array of entries stored in order.
template <typename Entry>
struct EntriesJob : Job {
    const char *singular, *plural;
    std::vector<Entry> entries;
    EntriesJob(const char *one, const char *many) : singular(one), plural(many) {}
    bool read(const rapidjson::Value &payload, const Options &, Outcome &out) override {
        if (!payload.IsArray()) {
            return readOne(payload, "", out);
        }
        for (rapidjson::SizeType i = 0; i < payload.Size(); ++i) {
            if (!readOne(payload[i], "[" + std::to_string(i) + "]", out)) {
                return false;
            }
        }
        return true;
    }
    bool readOne(const rapidjson::Value &value, const std::string &where, Outcome &out) {
        Entry entry;
        if (!entry.jsonToObject(value)) {
            readFailure(out, where);
            return false;
        }
        entries.push_back(std::move(entry));
        return true;
    }
    void describe(Outcome &out) const override {
        out.summary = counted(entries.size(), singular, plural);
        out.read = {{"entries", std::to_string(entries.size()), true}};
    }
    void store(Outcome &out) override {
        for (Entry &entry : entries) {
            Counted counted(out);
            entry.NettyClientDataSync();
        }
    }
    std::size_t statementsToSend() const override {
        std::size_t statements = 0;
        for (const Entry &entry : entries) {
            statements += orlo::syncStatements(entry);
        }
        return statements;
    }
    orlo::SyncPlan plan() const override { return orlo::planSync(entries); }
};

// A device configuration changes an existing row only: the report says which rows the
// store changed and which dvIds have none, from the rows before and after.
struct DeviceConfigJob : EntriesJob<NettyHttpDeviceConfig> {
    DeviceConfigJob() : EntriesJob("device configuration", "device configurations") {}

    using Snapshot = std::map<int32_t, std::vector<std::string>>;
    Snapshot snapshot() const {
        std::set<int32_t> ids;
        for (const auto &entry : entries) {
            ids.insert(entry.dvId);
        }
        std::string sql = "SELECT dv_Id, RecognitionRange, Play FROM ORLO_DB.DataSources WHERE dv_Id IN (";
        for (int32_t id : ids) {
            sql += std::to_string(id) + ",";
        }
        sql.back() = ')';
        std::vector<std::vector<std::string>> rows;
        if (!ids.empty()) {
            toolkit::SqlWriter select(sql.c_str());
            select << rows;
        }
        Snapshot result;
        for (auto &row : rows) {
            result[std::stoi(row.at(0))] = {row.at(1), row.at(2)};
        }
        return result;
    }

    void store(Outcome &out) override {
        Snapshot before = snapshot();
        EntriesJob::store(out);
        Snapshot after = snapshot();
        std::size_t changed = 0;
        for (const auto &[id, values] : after) {
            auto was = before.find(id);
            changed += was != before.end() && was->second != values;
        }
        std::set<int32_t> missing;
        for (const auto &entry : entries) {
            if (!before.count(entry.dvId)) {
                missing.insert(entry.dvId);
            }
        }
        out.stored = counted(changed, "row changed", "rows changed");
        std::string ids;
        for (int32_t id : missing) {
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
            out.withoutRow.push_back(id);
        }
        if (!missing.empty()) {
            out.stored += ", no row for dvId" + std::string(missing.size() == 1 ? " " : "s ") + ids;
        }
        out.rowsChanged = static_cast<long long>(changed);
    }
};

struct TokenJob : Job {
    NettyHttpToken token;
    bool read(const rapidjson::Value &payload, const Options &, Outcome &out) override {
        if (!token.jsonToObject(payload)) {
            readFailure(out);
            return false;
        }
        return true;
    }
    // The tokens are credentials: only their lengths are shown.
    void describe(Outcome &out) const override {
        out.summary = "token read: authToken " + counted(token.authToken.size(), "byte") + ", refreshToken " +
                      counted(token.refreshToken.size(), "byte") + ", expiration " +
                      counted(token.expiration.size(), "byte");
        out.read = {{"authToken_bytes", std::to_string(token.authToken.size()), true},
                    {"refreshToken_bytes", std::to_string(token.refreshToken.size()), true},
                    {"expiration_bytes", std::to_string(token.expiration.size()), true}};
    }
    void store(Outcome &) override {}
};

struct EmptyJob : Job {
    NettyHttpNull reply;
    bool read(const rapidjson::Value &payload, const Options &, Outcome &out) override {
        if (!reply.jsonToObject(payload)) {
            readFailure(out);
            return false;
        }
        return true;
    }
    void describe(Outcome &out) const override { out.summary = "empty reply accepted"; }
    void store(Outcome &) override {}
};

std::unique_ptr<Job> makeJob(const std::string &kind) {
    if (kind == "topology") {
        return std::make_unique<TopologyJob>();
    } else if (kind == "crowding-degree") {
        return std::make_unique<EntriesJob<NettyHttpCrowdingDegreeConfig>>("crowding-degree entry",
                                                                           "crowding-degree entries");
    } else if (kind == "peak-valley") {
        return std::make_unique<EntriesJob<NettyHttpPeakValleyConfig>>("peak/valley period", "peak/valley periods");
    } else if (kind == "device-config") {
        return std::make_unique<DeviceConfigJob>();
    } else if (kind == "token") {
        return std::make_unique<TokenJob>();
    } else if (kind == "empty") {
        return std::make_unique<EmptyJob>();
    }
    return nullptr;
}

// Refuses an envelope whose code is not the success code, with the server's message.
bool envelopeRefused(const rapidjson::Value &doc, const Options &o, Outcome &out) {
    if (!doc.IsObject()) {
        return false;
    }
    auto code = doc.FindMember("code");
    if (code == doc.MemberEnd()) {
        return false;
    }
    std::string shown;
    if (code->value.IsInt64()) {
        if (code->value.GetInt64() == o.okCode) {
            return false;
        }
        shown = std::to_string(code->value.GetInt64());
    } else if (code->value.IsString()) {
        shown = code->value.GetString();
        if (shown == std::to_string(o.okCode)) {
            return false;
        }
        shown = "\"" + printable(maskCredentials(shown)) + "\"";
    } else {
        out.refusalPath = "code";
        out.refusalReason = "expected an integer";
        return true;
    }
    std::string msg;
    auto found = doc.FindMember("msg");
    if (found != doc.MemberEnd() && found->value.IsString()) {
        msg = std::string(found->value.GetString(), found->value.GetStringLength());
    }
    out.refusalPath = "code";
    out.refusalReason = "the server reported " + shown + ", not " + std::to_string(o.okCode) +
                        (msg.empty() ? "" : ": " + printable(maskCredentials(msg)));
    out.serverMsg = msg;
    return true;
}

class Replayer {
public:
    Replayer(const Options &o, Reporter &reporter) : _o(o), _reporter(reporter) {
        if (!_o.payload.empty()) {
            _pointer = std::make_unique<rapidjson::Pointer>(_o.payload.c_str());
            if (!_pointer->IsValid()) {
                throw UsageError{"not a JSON Pointer: " + _o.payload};
            }
        }
    }

    // Returns the status of one reply and reports it.
    int replay(const std::string &file) {
        Outcome out;
        out.file = file == "-" ? "<stdin>" : file;
        out.kind = _o.kind;
        try {
            replay(file, out);
        } catch (const std::bad_alloc &) {
            Outcome fresh;
            fresh.file = out.file;
            fresh.kind = out.kind;
            out = std::move(fresh);
            out.status = kRefused;
            out.outcome = "refused";
            out.notRead = "not enough memory to read it";
        }
        _reporter.reply(out);
        return out.status;
    }

private:
    void refuse(Outcome &out) {
        out.status = kRefused;
        out.outcome = "refused";
    }

    void replay(const std::string &file, Outcome &out) {
        std::string text, error;
        if (!readReply(file, text, error)) {
            out.notRead = error;
            return refuse(out);
        }
        ParsedReply parsed;
        std::size_t offset = 0;
        std::string why;
        if (!parsed.parse(text, why, offset)) {
            out.notJson = why;
            out.offset = static_cast<long long>(offset);
            return refuse(out);
        }
        text = std::string();
        const rapidjson::Value &doc = parsed.root();
        const rapidjson::Value *payload = &doc;
        if (_pointer) {
            if (envelopeRefused(doc, _o, out)) {
                return refuse(out);
            }
            payload = _pointer->Get(doc);
            if (!payload) {
                out.notRead = "no payload at " + _o.payload;
                return refuse(out);
            }
        }
        std::unique_ptr<Job> job = makeJob(_o.kind);
        if (!job->read(*payload, _o, out)) {
            explainRefusal(doc, *payload, out);
            return refuse(out);
        }
        job->describe(out);
        if (_o.check) {
            out.outcome = "checked";
            return;
        }
        connect();
        if (_o.plan) {
            return plan(*job, out);
        }
        auto start = std::chrono::steady_clock::now();
        if (!store(*job, out)) {
            return;
        }
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        out.outcome = out.statements ? "stored" : "read";
        out.ms = took.count();
    }

    // Stores the reply, in a transaction of its own unless --no-transaction; false after a
    // database failure, which `out` then reports.
    bool store(Job &job, Outcome &out) {
        out.transaction = _o.transaction && job.statementsToSend() > 0;
        out.totalStatements = static_cast<int>(job.statementsToSend());
        for (int attempt = 0;; ++attempt) {
            out.statements = 0;
            out.began = false;
            try {
                if (!out.transaction) {
                    job.store(out);
                    return true;
                }
                toolkit::SqlTransaction tx;
                out.began = true;
                job.store(out);
                tx.commit();
                return true;
            } catch (const toolkit::SqlException &e) {
                if (out.began && retryable(e) && attempt < _o.retries) {
                    // Rolled back on leaving the scope; the other transaction gets time to end.
                    ++out.retries;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50 << std::min(attempt, 4)));
                    continue;
                }
                // COMMIT on its way when the connection went: the server may have kept it.
                out.commitUnknown = out.began && e.getSql() == "COMMIT" && lostConnection(e);
                databaseFailure(e, out);
                return false;
            }
        }
    }

    // A deadlock (1213) or a lock wait timeout (1205): another transaction was in the way.
    static bool retryable(const toolkit::SqlException &e) {
        return e.getErrorCode() == 1213 || e.getErrorCode() == 1205;
    }

    static bool lostConnection(const toolkit::SqlException &e) {
        return e.getErrorCode() == 2006 || e.getErrorCode() == 2013;
    }

    // Words for the usual mistakes behind a refusal: a pointer to the wrong member, the
    // payload left inside its envelope, a reply of another kind.
    void explainRefusal(const rapidjson::Value &doc, const rapidjson::Value &payload, Outcome &out) const {
        const bool scalar = !payload.IsObject() && !payload.IsArray() && !payload.IsNull();
        if (_pointer && scalar && _pointer->GetTokenCount() > 0) {
            const auto &name = _pointer->GetTokens()[_pointer->GetTokenCount() - 1];
            out.refusalPath.clear();
            out.refusalReason = "--payload " + _o.payload + " found the member \"" +
                                std::string(name.name, name.length) + "\", " + typeName(payload) +
                                ", where the payload object should be";
        }
        // The payload as it was picked, then, with no pointer given, the envelope's data.
        const bool data = doc.IsObject() && doc.HasMember("data") && _o.payload != "/data";
        std::vector<std::pair<const rapidjson::Value *, std::string>> candidates = {{&payload, _o.payload}};
        if (!_pointer && data) {
            candidates.emplace_back(&doc["data"], "/data");
        }
        for (const auto &[value, pointer] : candidates) {
            const std::string kind = readsAs(*value);
            if (!kind.empty()) {
                out.hint = "this reads as a " + kind + " reply: orlo-sync " +
                           (pointer.empty() ? "" : "--payload " + pointer + " ") + kind + " " +
                           printable(out.file == "<stdin>" ? "-" : out.file, 1024);
                return;
            }
        }
        if (!_pointer && data) {
            out.hint = "the reply has a \"data\" member: --payload /data reads it";
        } else if (scalar && data) {
            out.hint = "--payload /data reads the reply's \"data\" member";
        }
    }

    // Another kind whose reading takes `payload` without a fault; "empty" takes anything.
    std::string readsAs(const rapidjson::Value &payload) const {
        Options lenient = _o;
        lenient.allowEmptyTopology = true;
        for (const char *kind : {"topology", "crowding-degree", "peak-valley", "device-config", "token"}) {
            Outcome ignored;
            if (kind != _o.kind && makeJob(kind)->read(payload, lenient, ignored)) {
                return kind;
            }
        }
        return "";
    }

    static std::string typeName(const rapidjson::Value &v) {
        if (v.IsBool()) {
            return "a boolean";
        }
        if (v.IsString()) {
            return "a string";
        }
        return v.IsInt() ? "a 32-bit integer" : "a number";
    }

    void plan(const Job &job, Outcome &out) {
        orlo::SyncPlan plan;
        try {
            plan = job.plan();
        } catch (const toolkit::SqlException &e) {
            return databaseFailure(e, out);
        }
        out.outcome = "planned";
        out.statements = static_cast<int>(plan.statements);
        const PlanSubject subject{out.file, _o.kind};
        out.plan = _o.output == Output::kJson ? planJson(subject, plan) : planText(subject, plan);
    }

    static void databaseFailure(const toolkit::SqlException &e, Outcome &out) {
        out.status = kDatabaseFailure;
        out.outcome = "database-failure";
        out.serverError = e.what();
        out.serverErrorCode = e.getErrorCode();
        out.statement = e.getSql();
        if (e.getErrorCode() == 1049) { // an unknown database
            out.hint = "the schema is not loaded: mariadb " + std::string(ORLO_SCHEMA_PATH).insert(0, "< ") +
                       " loads it (with the connection options of this run)";
        }
    }

    void connect() {
        if (_connected) {
            return;
        }
        toolkit::SqlPool &pool = toolkit::SqlPool::Instance();
        pool.setOptions(_connection);
        // A socket on its own means this machine's server, whatever an option file says.
        std::string host = _o.host.empty() && !_o.socket.empty() ? "localhost" : _o.host;
        pool.Init(host, static_cast<unsigned short>(_o.port), "ORLO_DB", _o.user, _password, _o.charset, _o.socket);
        _connected = true;
    }

public:
    // Asked before the first reply, so that a prompt does not interleave with the reports.
    void setPassword(std::string password) { _password = std::move(password); }
    // Read before the first reply too, so that the option files' warnings come first.
    void setConnection(toolkit::SqlConnectionOptions connection) { _connection = std::move(connection); }

private:
    const Options &_o;
    Reporter &_reporter;
    std::unique_ptr<rapidjson::Pointer> _pointer;
    std::string _password;
    toolkit::SqlConnectionOptions _connection;
    bool _connected = false;
};

} // namespace

namespace {

// A closed descriptor 0, 1 or 2 would be taken by the next file or connection opened, and
// the reports written into it: /dev/null takes its place first. Returns whether standard
// output was closed.
bool openStandardDescriptors() {
    bool stdoutClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
                std::abort(); // nothing is safe to write to
            }
            stdoutClosed = stdoutClosed || fd == 1;
        }
    }
    return stdoutClosed;
}

} // namespace

int main(int argc, char **argv) {
    const bool stdoutClosed = openStandardDescriptors();
    // A reader that went away (| head) is a report not written, status 74, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Options options = parseCommandLine(argc, argv);
        std::string password;
        if (!options.check) {
            password = databasePassword(options); // a missing file is a usage error before any reply
        }
        Reporter reporter(options);
        if (stdoutClosed) {
            reporter.standardOutputWasClosed();
        }
        Replayer replayer(options, reporter);
        replayer.setPassword(std::move(password));
        if (!options.check) {
            replayer.setConnection(connectionOptions(options));
        }
        bool progress =
            options.files.size() > 1 && options.output == Output::kHuman && !options.quiet && isatty(STDERR_FILENO);
        int worst = kOk;
        for (std::size_t i = 0; i < options.files.size(); ++i) {
            if (progress) {
                std::fprintf(stderr, "[%zu/%zu] %s\n", i + 1, options.files.size(),
                             printable(options.files[i]).c_str());
            }
            int status = replayer.replay(options.files[i]);
            if (status == kDatabaseFailure || (status == kRefused && worst == kOk)) {
                worst = status;
            }
        }
        reporter.finish();
        if (!reporter.written()) {
            std::fprintf(stderr, "orlo-sync: the report could not be written to standard output: %s\n",
                         std::strerror(errno));
            return kReportNotWritten;
        }
        return worst;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "orlo-sync: %s\nTry 'orlo-sync --help'.\n", printable(e.message, 1024).c_str());
        return kUsage;
    } catch (const std::bad_alloc &) {
        std::fputs("orlo-sync: out of memory\n", stderr);
        return kDatabaseFailure;
    }
}
