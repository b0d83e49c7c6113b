// Storing one reply: in a transaction of its own unless --no-transaction, tried again
// after a conflict another transaction caused, and what the database keeps after a
// failure, which DatabaseFailures then explains.
#pragma once

#include "CommandLine.h"
#include "DatabaseFailure.h"
#include "Job.h"
#include "Report.h"

namespace orlo::host {

// Fills the store's part of `out`: "stored" (or "read", for a kind that sends nothing)
// and its time, or the database failure.
void storeWithRetries(Job &job, const Options &o, DatabaseFailures &failures, Outcome &out);

} // namespace orlo::host
