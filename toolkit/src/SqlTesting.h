// A fixed point inside the set-up of a new session, for tests that need the server to
// change the session where no server setting can: after the character set was set and
// before it is read back. Not installed; no host calls it.
#pragma once

#include <functional>

#include "Util/SqlConnection.h"

namespace toolkit::testing {

// Runs `hook` on every new session from now on (an empty one stops it). Set it while no
// connection is being made.
TOOLKIT_SQL_API void setSessionSetUpHook(std::function<void(SqlConnection &)> hook);

} // namespace toolkit::testing
