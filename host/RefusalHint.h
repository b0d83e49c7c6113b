// Words for the usual mistakes behind a refused reply: a pointer to the wrong member, the
// payload left inside its envelope, a reply of another kind.
#pragma once

#include <rapidjson/fwd.h>

#include "CommandLine.h"
#include "Report.h"

namespace orlo::host {

// After the kind's reading refused `payload`, picked from `doc` by `pointer` (null without
// --payload): rewords the refusal of a scalar the pointer found, and fills the hint.
void explainRefusal(const rapidjson::Value &doc, const rapidjson::Value &payload, const Options &o,
                    const rapidjson::Pointer *pointer, Outcome &out);

} // namespace orlo::host
