// Why the last jsonToObject on the calling thread returned false, for a host's operator:
// the path from the object handed in to the first failing step and the reason, e.g.
// "children[2].children[0].attr.port: missing". Empty after a read that returned true.
// It never holds a member's value, and it never changes what a later read does.
#pragma once

#include <string>

#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"

namespace orlo {

// The same failure in its two parts, for hosts that show or sort them apart: `path` is
// "children[2].children[0].attr.port" ("" when the value handed in was refused) and
// `reason` is "missing" (or "out of memory" where an allocation of the read failed). Both
// empty after a read that returned true.
struct ReadFailure {
    std::string path;
    std::string reason;
};

ORLO_CORE_API const ReadFailure &lastReadFailure();

ORLO_CORE_API const std::string &lastReadError();

// A JSON value's type as the failure texts name it: "null", "a boolean", "an object",
// "an array", "a string", "a 32-bit integer", "an integer outside the 32-bit range" or
// "a number with a fraction or an exponent".
ORLO_CORE_API const char *describe(const rapidjson::Value &value);

} // namespace orlo
