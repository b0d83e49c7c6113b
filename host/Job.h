// One reply of one kind: reads its payload value, reports what it read and stores it.
#pragma once

#include <cstddef>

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
    // Stores, counting the library's statements into out.statements.
    virtual void store(Outcome &out) = 0;
    // The statements storing sends; 0 when the kind stores nothing.
    virtual std::size_t statementsToSend() const { return 0; }
    // Whether the statement at `index` (from 0) of those storing sends changes rows; the
    // others look a row up.
    virtual bool writes(std::size_t index) const {
        (void)index;
        return true;
    }
    // What storing would change, and the values of earlier writes that later ones replace;
    // empty for the kinds that store nothing.
    virtual orlo::SyncPlan plan(std::vector<orlo::OverwrittenValue> &overwritten) const {
        (void)overwritten;
        return {};
    }
};

} // namespace orlo::host
