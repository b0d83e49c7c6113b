// orlo-sync --plan: a storing plan shown to a person (one line per changed row) or to a
// script (one JSON object). Credentials inside URIs are masked in both.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "SyncPlan.h"

namespace orlo::host {

struct Job;
struct Options;
struct Outcome;
class DatabaseFailures;

// The most a text column takes: bytes, or for CHAR and VARCHAR characters.
struct ColumnLimit {
    std::size_t most = 0;
    bool characters = false;
};
// By table (without the database) and column, both in lower case.
using ColumnLimits = std::map<std::string, std::map<std::string, ColumnLimit>>;

// The limits of ORLO_DB's text columns, as the server describes them (one SELECT).
ColumnLimits textColumnLimits();

struct PlanSubject {
    std::string file; // as given, or <stdin>
    std::string kind; // the KIND argument
    ColumnLimits limits;
    std::vector<OverwrittenValue> overwritten; // held to their columns too
};

// Lines without a final newline.
std::string planText(const PlanSubject &subject, const SyncPlan &plan);
std::string planJson(const PlanSubject &subject, const SyncPlan &plan);

// --plan for one reply read: fills the plan of `out`, or its database failure.
void planReply(const Job &job, const Options &o, DatabaseFailures &failures, Outcome &out);

} // namespace orlo::host
