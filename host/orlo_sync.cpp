// orlo-sync: the reference host. Replays captured server replies through liborlo_core into
// a unit's ORLO_DB, one line per reply, and says exactly why a reply was refused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "CommandLine.h"
#include "DatabaseAccess.h"
#include "DatabaseFailure.h"
#include "Job.h"
#include "LastResort.h"
#include "Plan.h"
#include "ReadReply.h"
#include "Report.h"
#include "StoreWithRetries.h"
#include "Text.h"

using namespace orlo::host;

namespace {

// The units one reply passes through, each filling its part of the report.
struct Replay {
    const Options &o;
    ReplyReader reader;
    DatabaseAccess database;
    DatabaseFailures failures;
    Reporter &reporter;

    Replay(const Options &options, Reporter &to)
        : o(options), reader(options), database(options), failures(options, database), reporter(to) {}

    // Reads, checks and stores or plans one reply, filling `out`.
    void process(const std::string &file, Outcome &out) {
        std::unique_ptr<Job> job = reader.read(file, out);
        if (!job) {
            return;
        }
        if (o.check) {
            out.outcome = "checked";
            return;
        }
        if (failures.refusedBefore(out)) {
            return;
        }
        database.connect();
        if (o.plan) {
            return planReply(*job, o, failures, out);
        }
        storeWithRetries(*job, o, failures, out);
    }

    // Returns the status of one reply and reports it.
    int replay(const std::string &file) {
        Outcome out;
        out.file = file == "-" ? "<stdin>" : file;
        out.kind = o.kind;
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
        reporter.reply(out);
        return out.status;
    }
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
        Replay replayer(options, reporter);
        replayer.database.setPassword(std::move(password));
        if (!options.check) {
            replayer.database.setConnection(connectionOptions(options));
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
