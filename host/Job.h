// One reply of one kind: reads its payload value, reports what it read and stores it.
#pragma once

#include <rapidjson/fwd.h>

#include "CommandLine.h"
#include "Report.h"
#include "SyncPlan.h"

namespace orlo::host {

struct Job {
    virtual ~Job() = default;
    // On false, fills the refusal of `out`.
    virtual bool read(const rapidjson::Value &payload, const Options &o, Outcome &out) = 0;
    virtual void describe(Outcome &out) const = 0;
    // Stores and returns the number of statements issued; 0 when the kind stores nothing.
    virtual int store(Outcome &out) = 0;
    // What storing would change; empty for the kinds that store nothing.
    virtual orlo::SyncPlan plan() const { return {}; }
};

} // namespace orlo::host
