// The connection a transaction scope pinned to its thread, as the pool and the scope see it.
#pragma once

#include <cstdint>
#include <memory>

#include "Util/SqlConnection.h"

namespace toolkit::detail {

extern const char kEarlierFailure[];

struct PinnedSession {
    std::unique_ptr<SqlConnection> conn;
    uint64_t generation = 0;
    bool failed = false; // a statement of the scope failed: nothing more may run

    // Runs a statement of the scope, without a ping: a new session could not carry on the
    // transaction (the client library does not reconnect a session inside one).
    int64_t run(int64_t &rowId, SqlConnection::Rows &ret, const SqlStatement &statement);
};

// The scope of the calling thread, or null.
PinnedSession *&pinnedSession() noexcept;

} // namespace toolkit::detail
