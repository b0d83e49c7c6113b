// orlo-sync --plan: a storing plan shown to a person (one line per changed row) or to a
// script (one JSON object). Credentials inside URIs are masked in both.
#pragma once

#include <string>

#include "SyncPlan.h"

namespace orlo::host {

struct PlanSubject {
    std::string file; // as given, or <stdin>
    std::string kind; // the KIND argument
};

// Lines without a final newline.
std::string planText(const PlanSubject &subject, const SyncPlan &plan);
std::string planJson(const PlanSubject &subject, const SyncPlan &plan);

} // namespace orlo::host
