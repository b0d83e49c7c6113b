#include "StoreWithRetries.h"

#include <chrono>
#include <cstddef>
#include <thread>

#include "Util/SqlTransaction.h"

namespace orlo::host {

namespace {

void countWrites(const Job &job, Outcome &out) {
    out.writes = 0;
    out.totalWrites = 0;
    for (std::size_t i = 0; i < job.statementsToSend(); ++i) {
        const int write = job.writes(i) ? 1 : 0;
        out.totalWrites += write;
        out.writes += i < static_cast<std::size_t>(out.statements) ? write : 0;
    }
}

// After the server refused a statement of the reply, its ROLLBACK. A server lost there
// may have stopped in the middle of undoing the reply (as one that runs out of disk space
// does): what the tables hold is not known.
void undo(toolkit::SqlTransaction &tx, Outcome &out) {
    try {
        tx.rollback();
    } catch (const toolkit::SqlException &e) {
        out.undoUnknown = sessionGone(e);
    }
}

// False after a database failure, which `out` then reports.
bool store(Job &job, const Options &o, DatabaseFailures &failures, Outcome &out) {
    out.transaction = o.transaction && job.statementsToSend() > 0;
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
            if (out.began && conflict(e) && attempt < o.retries && !out.undoUnknown) {
                // The other transaction gets time to end.
                ++out.retries;
                std::this_thread::sleep_for(std::chrono::milliseconds(retryPauseMs(attempt)));
                continue;
            }
            // Inside the transaction only its COMMIT can be in doubt.
            out.commitUnknown = out.began && inDoubt(e);
            const auto failing = static_cast<std::size_t>(out.statements);
            out.writeUnknown =
                !out.transaction && inDoubt(e) && failing < job.statementsToSend() && job.writes(failing);
            countWrites(job, out);
            if (out.transaction) {
                // What the store changed was seen inside the transaction, which did not end.
                out.stored.clear();
                out.rowsChanged = -1;
                out.withoutRow.clear();
            }
            failures.explain(e, out);
            return false;
        }
    }
}

} // namespace

void storeWithRetries(Job &job, const Options &o, DatabaseFailures &failures, Outcome &out) {
    auto start = std::chrono::steady_clock::now();
    if (!store(job, o, failures, out)) {
        return;
    }
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    out.outcome = out.statements ? "stored" : "read";
    out.ms = took.count();
}

} // namespace orlo::host
