// orlo-sync: the reference host. Replays captured server replies through liborlo_core into
// a unit's ORLO_DB, one line per reply, and says exactly why a reply was refused.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <climits>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "CommandLine.h"
#include "Job.h"
#include "Kinds.h"
#include "LastResort.h"
#include "Plan.h"
#include "ReadError.h"
#include "ReplyText.h"
#include "Report.h"
#include "ServerErrors.h"
#include "SyncPlan.h"
#include "Text.h"
#include "Util/SqlPool.h"
#include "Util/SqlTransaction.h"

using namespace orlo::host;
using Failure = toolkit::SqlException::Kind;

namespace {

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

// The schema beside the installed program: bin/../share/orlo_core/ORLO_DB.sql under the
// prefix it runs from (known when /proc is there); else where this build installs it, or
// where its package does, whichever holds it.
std::string installedSchema() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + ORLO_SCHEMA_FROM_BIN;
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) {
            return resolved;
        }
    }
    if (access(ORLO_SCHEMA_PATH, F_OK) != 0 && access(ORLO_PACKAGED_SCHEMA_PATH, F_OK) == 0) {
        return ORLO_PACKAGED_SCHEMA_PATH;
    }
    return ORLO_SCHEMA_PATH;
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
            process(file, out);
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

    // Reads, checks and stores or plans one reply, filling `out`.
    void process(const std::string &file, Outcome &out) {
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
                out.notRead = "no payload at " + printable(_o.payload, 1024) + ": " + missingMember(doc);
                return refuse(out);
            }
        }
        std::unique_ptr<Job> job = findKind(_o.kind)->job();
        if (!job->read(*payload, _o, out)) {
            explainRefusal(doc, *payload, out);
            return refuse(out);
        }
        job->describe(out);
        if (_o.check) {
            out.outcome = "checked";
            return;
        }
        if (refusedBefore(out)) {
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
            out.undoUnknown = false;
            try {
                if (!out.transaction) {
                    job.store(out);
                    countWrites(job, out);
                    return true;
                }
                toolkit::SqlTransaction tx;
                out.began = true;
                try {
                    job.store(out);
                } catch (const toolkit::SqlException &e) {
                    if (!sessionGone(e)) {
                        undo(tx, out);
                    }
                    throw;
                }
                tx.commit();
                countWrites(job, out);
                return true;
            } catch (const toolkit::SqlException &e) {
                // A conflict rolled back, unless the server was lost while undoing it.
                if (out.began && retryable(e) && attempt < _o.retries && !out.undoUnknown) {
                    // The other transaction gets time to end.
                    ++out.retries;
                    std::this_thread::sleep_for(std::chrono::milliseconds(retryPauseMs(attempt)));
                    continue;
                }
                // Inside the transaction only its COMMIT can be in doubt: the server may have kept it.
                out.commitUnknown = out.began && e.kind() == Failure::InDoubt;
                const auto failing = static_cast<std::size_t>(out.statements);
                out.writeUnknown = !out.transaction && e.kind() == Failure::InDoubt &&
                                   failing < job.statementsToSend() && job.writes(failing);
                countWrites(job, out);
                if (out.transaction) {
                    // What the store changed was seen inside the transaction, which did not end.
                    out.stored.clear();
                    out.rowsChanged = -1;
                    out.withoutRow.clear();
                }
                databaseFailure(e, out);
                return false;
            }
        }
    }

    static void countWrites(const Job &job, Outcome &out) {
        out.writes = 0;
        out.totalWrites = 0;
        for (std::size_t i = 0; i < job.statementsToSend(); ++i) {
            const int write = job.writes(i) ? 1 : 0;
            out.totalWrites += write;
            out.writes += i < static_cast<std::size_t>(out.statements) ? write : 0;
        }
    }

    // Another transaction was in the way, as the SQL layer tells it for the server.
    static bool retryable(const toolkit::SqlException &e) { return toolkit::SqlTransaction::isConflict(e); }

    // The session went with the failure: there is nothing left to undo on it.
    static bool sessionGone(const toolkit::SqlException &e) {
        const Failure kind = e.kind();
        return kind == Failure::SessionLost || kind == Failure::ScopeLost || kind == Failure::InDoubt;
    }

    // After the server refused a statement of the reply, its ROLLBACK. A server lost there
    // may have stopped in the middle of undoing the reply (as one that runs out of disk space
    // does): what the tables hold is not known.
    static void undo(toolkit::SqlTransaction &tx, Outcome &out) {
        try {
            tx.rollback();
        } catch (const toolkit::SqlException &e) {
            out.undoUnknown = sessionGone(e);
        }
    }

    // Where the pointer finds nothing, and what is there instead.
    std::string missingMember(const rapidjson::Value &doc) const {
        const rapidjson::Value *at = &doc;
        std::string path;
        for (std::size_t i = 0; i < _pointer->GetTokenCount(); ++i) {
            const auto &token = _pointer->GetTokens()[i];
            const std::string name(token.name, token.length);
            const rapidjson::Value *next = nullptr;
            if (at->IsObject()) {
                auto found = at->FindMember(rapidjson::Value(token.name, token.length));
                next = found == at->MemberEnd() ? nullptr : &found->value;
            } else if (at->IsArray() && token.index != rapidjson::kPointerInvalidIndex && token.index < at->Size()) {
                next = &(*at)[token.index];
            }
            if (next) {
                at = next;
                path += "/" + name;
                continue;
            }
            const std::string where = path.empty() ? "the reply" : path;
            if (at->IsObject()) {
                std::string names;
                for (auto m = at->MemberBegin(); m != at->MemberEnd(); ++m) {
                    names += (names.empty() ? "" : ", ") + std::string(m->name.GetString(), m->name.GetStringLength());
                }
                return printable(where + " has no member \"" + name + "\"" +
                                 (names.empty() ? ", no member at all" : "; its members: " + names));
            }
            if (at->IsArray()) {
                return printable(where + " is an array of " + counted(at->Size(), "element") + ", without [" + name +
                                 "]");
            }
            return printable(where + " is " + orlo::describe(*at) + ", with no member \"" + name + "\"");
        }
        return "";
    }

    // Words for the usual mistakes behind a refusal: a pointer to the wrong member, the
    // payload left inside its envelope, a reply of another kind.
    void explainRefusal(const rapidjson::Value &doc, const rapidjson::Value &payload, Outcome &out) const {
        const bool scalar = !payload.IsObject() && !payload.IsArray() && !payload.IsNull();
        if (_pointer && scalar && _pointer->GetTokenCount() > 0) {
            const auto &name = _pointer->GetTokens()[_pointer->GetTokenCount() - 1];
            out.refusalPath.clear();
            out.refusalReason = "--payload " + _o.payload + " found the member \"" +
                                std::string(name.name, name.length) + "\", " + orlo::describe(payload) +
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
        for (const Kind &kind : kinds()) {
            Outcome ignored;
            if (kind.name != _o.kind && kind.name != std::string("empty") &&
                kind.job()->read(payload, lenient, ignored)) {
                return kind.name;
            }
        }
        return "";
    }

    void plan(const Job &job, Outcome &out) {
        orlo::SyncPlan plan;
        PlanSubject subject{out.file, _o.kind, {}};
        try {
            plan = job.plan(subject.overwritten);
            if (!plan.tables.empty()) {
                subject.limits = textColumnLimits();
            }
        } catch (const toolkit::SqlException &e) {
            databaseFailure(e, out);
            return;
        }
        out.outcome = "planned";
        out.statements = static_cast<int>(plan.statements);
        out.plan = _o.output == Output::kJson ? planJson(subject, plan) : planText(subject, plan);
    }

    void databaseFailure(const toolkit::SqlException &e, Outcome &out) {
        out.status = kDatabaseFailure;
        out.outcome = "database-failure";
        // The server may quote part of a value, a password the statement's report hides.
        out.serverError = maskServerText(e.what(), e.getSql());
        out.serverErrorCode = e.getErrorCode();
        // A failure before any statement (connecting) names the client's call instead.
        out.statement = e.getSql().empty() ? e.getCall() : e.getSql();
        const unsigned code = e.getErrorCode();
        if (code == kCantReadCharset) {
            throw UsageError{"--charset " + _o.charset + ": the client library knows no such character set"};
        }
        if (code == kBadDbError) {
            // Making the database takes more than the service account may do.
            out.hint = "the schema is not loaded: an administrator loads it (as root on the server's machine: " +
                       clientProgram() + " < " + printable(installedSchema(), 1024) + ")";
        } else if (code == kTableAccessDenied) {
            out.hint = "the account lacks a privilege: storing needs SELECT, INSERT, UPDATE, DELETE ON ORLO_DB.*, "
                       "--plan SELECT ON ORLO_DB.*; an administrator grants them";
        }
        // The library's words say what failed; these say where, as whom, and what to do.
        const bool connecting = e.kind() == Failure::NoServer, checking = e.kind() == Failure::SessionLost;
        if (!connecting && !checking) {
            return;
        }
        out.connection = (checking ? "the connection to " : "connecting to ") + connectionTarget(_o);
        if (code == kAccessDenied || code == kAccessDeniedNoPassword) {
            out.hint = "check the account and its password (" + credentialSources(_o) +
                       "; -p asks for it; orlo-sync --print-defaults shows what the option files give)";
            _notTried = out;
            _notTriedWhy = "the server refused the account for an earlier reply";
        } else if (code == kDbAccessDenied) {
            out.hint = "the account needs rights on ORLO_DB: an administrator grants SELECT, INSERT, UPDATE, DELETE "
                       "ON ORLO_DB.* (SELECT alone for --plan)";
        } else if (checking) {
            out.hint = "the connection was lost and could not be made again: is the server still running?";
        } else if (code == kConnectionError || code == kConnHostError || code == kUnknownHost || code == kServerLost) {
            const std::string sources = placeSources(_o);
            out.hint = "is the server running, and does it listen there? --socket, --host and --port say where" +
                       (sources.empty() ? "" : " (" + sources + ")");
            _notTried = out;
            _notTriedWhy = "the server could not be reached for an earlier reply";
        }
    }

    // After the server refused the account or could not be reached, the other replies are
    // not tried: the same password would be refused again, each refusal counting against
    // the account, and each wait for the server would last its timeout again.
    bool refusedBefore(Outcome &out) const {
        if (_notTried.serverError.empty()) {
            return false;
        }
        out.status = kDatabaseFailure;
        out.outcome = "database-failure";
        out.serverError = _notTried.serverError;
        out.serverErrorCode = _notTried.serverErrorCode;
        out.statement = _notTried.statement;
        out.connection = _notTried.connection;
        out.hint = "nothing stored; not tried: " + _notTriedWhy;
        return true;
    }

    // The client program of the server's flavour, as the SQL layer tells it on a session of
    // its own without the database.
    std::string clientProgram() const {
        try {
            toolkit::SqlConnection probe(_connection, host(), static_cast<unsigned short>(_o.port), "", _o.user,
                                         _password, _o.charset, _o.socket, passwordGiven());
            return probe.serverFlavour() == "MySQL" ? "mysql" : "mariadb";
        } catch (const toolkit::SqlException &) {
            return "mariadb (mysql on MySQL)"; // the failure that matters is reported already
        }
    }

    // A socket on its own means this machine's server, whatever an option file says.
    std::string host() const { return _o.host.empty() && !_o.socket.empty() ? "localhost" : _o.host; }

    // Typed or in a file, an empty password is the password; only without either is it left
    // to the option files.
    toolkit::PasswordGiven passwordGiven() const {
        return _o.promptPassword || !_o.passwordFile.empty() ? toolkit::PasswordGiven::Yes : toolkit::PasswordGiven::No;
    }

    void connect() {
        if (_connected) {
            return;
        }
        // The replies are UTF-8: another set would store their text converted, or garbled.
        if (!toolkit::SqlConnection::carriesUtf8(_o.charset)) {
            throw UsageError{"--charset " + _o.charset +
                             ": the replies' UTF-8 text passes unchanged only through utf8mb4; leave --charset out, "
                             "or give utf8mb4"};
        }
        toolkit::SqlPool &pool = toolkit::SqlPool::Instance();
        pool.setOptions(_connection);
        pool.Init(host(), static_cast<unsigned short>(_o.port), "ORLO_DB", _o.user, _password, _o.charset, _o.socket,
                  passwordGiven());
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
    Outcome _notTried; // the failure of connecting after which no other reply is tried
    std::string _notTriedWhy;
};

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

int run(int argc, char **argv) {
    const bool stdoutClosed = openStandardDescriptors();
    // A reader that went away (| head) is a report not written, status 74, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Options options = parseCommandLine(argc, argv);
        readOptionFiles(options);
        if (options.printDefaults) {
            std::fputs(printedDefaults(options).c_str(), stdout);
            return std::fflush(stdout) == 0 ? kOk : kReportNotWritten;
        }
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
            const std::string error = std::strerror(errno);
            std::fprintf(stderr, "orlo-sync: the report could not be written to standard output: %s; %s\n",
                         error.c_str(), reporter.storedSoFar().c_str());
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

} // namespace

int main(int argc, char **argv) {
    return lastResort([&] { return run(argc, argv); });
}
