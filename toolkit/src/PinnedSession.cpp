/*
 * Keeps one slot per thread for its open transaction's session, and refuses that transaction's
 * statements once one has thrown.
 */
#include "PinnedSession.h"

namespace toolkit::detail {

const char kEarlierFailure[] = "not run: an earlier statement of this transaction failed";

namespace {
thread_local PinnedSession *t_pinned = nullptr;
} // namespace

PinnedSession *&pinnedSession() noexcept { return t_pinned; }

int64_t PinnedSession::run(int64_t &rowId, SqlConnection::Rows &ret, const SqlStatement &statement) {
    if (failed) {
        throw SqlException(statement.sql(), kEarlierFailure);
    }
    // Failed unless the statement got through, whatever it threw.
    failed = true;
    // compose() escapes for this connection's character set, so the same connection must send the
    // text.
    int64_t affected = conn->query(rowId, ret, conn->compose(statement));
    failed = false;
    return affected;
}

} // namespace toolkit::detail
