// orlo-sync: the reference host. Replays captured server replies through liborlo_core into
// a unit's ORLO_DB, one line per reply, and says exactly why a reply was refused.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "CommandLine.h"
#include "Job.h"
#include "Kinds.h"
#include "LastResort.h"
#include "Plan.h"
#include "ReplyText.h"
#include "Report.h"
#include "SyncPlan.h"
#include "Text.h"
#include "Util/SqlPool.h"

using namespace orlo::host;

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
        std::unique_ptr<Job> job = findKind(_o.kind)->job();
        if (!job->read(*payload, _o, out)) {
            if (!_pointer && doc.IsObject() && doc.HasMember("data")) {
                out.hint = "the reply has a \"data\" member: --payload /data reads it";
            }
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
        try {
            out.statements = job->store(out);
        } catch (const toolkit::SqlException &e) {
            return databaseFailure(e, out);
        }
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        out.outcome = out.statements ? "stored" : "read";
        out.ms = took.count();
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
        const PlanSubject subject{printable(out.file, 1024), _o.kind};
        out.plan = _o.output == Output::kJson ? planJson(subject, plan) : planText(subject, plan);
    }

    static void databaseFailure(const toolkit::SqlException &e, Outcome &out) {
        out.status = kDatabaseFailure;
        out.outcome = "database-failure";
        out.serverError = e.what();
        out.serverErrorCode = e.getErrorCode();
        out.statement = e.getSql();
    }

    void connect() {
        if (_connected) {
            return;
        }
        toolkit::SqlPool &pool = toolkit::SqlPool::Instance();
        pool.setOptions(connectionOptions(_o));
        // A socket on its own means this machine's server, whatever an option file says.
        std::string host = _o.host.empty() && !_o.socket.empty() ? "localhost" : _o.host;
        pool.Init(host, static_cast<unsigned short>(_o.port), "ORLO_DB", _o.user, _password, _o.charset, _o.socket);
        _connected = true;
    }

public:
    // Asked before the first reply, so that a prompt does not interleave with the reports.
    void setPassword(std::string password) { _password = std::move(password); }

private:
    const Options &_o;
    Reporter &_reporter;
    std::unique_ptr<rapidjson::Pointer> _pointer;
    std::string _password;
    bool _connected = false;
};

int run(int argc, char **argv) {
    try {
        Options options = parseCommandLine(argc, argv);
        std::string password;
        if (!options.check) {
            password = databasePassword(options); // a missing file is a usage error before any reply
        }
        Reporter reporter(options);
        Replayer replayer(options, reporter);
        replayer.setPassword(std::move(password));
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

} // namespace

int main(int argc, char **argv) {
    return lastResort([&] { return run(argc, argv); });
}
