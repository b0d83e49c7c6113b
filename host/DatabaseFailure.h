// A database failure told apart and explained: what the server said, the statement, where
// and as whom, what to do next; and, after the server refused the account or could not
// be reached, the replies not tried again.
#pragma once

#include <string>

#include "CommandLine.h"
#include "DatabaseAccess.h"
#include "Report.h"
#include "Util/SqlPool.h"

namespace orlo::host {

// What the tool decides by, each from the kind the SQL layer gives the failure, and only here.
// The session went with the failure: nothing is left to undo on it.
bool sessionGone(const toolkit::SqlException &e);
// The session went while a statement that takes effect by itself was on its way (outside
// a transaction, or its COMMIT): the server may have applied it.
bool inDoubt(const toolkit::SqlException &e);
// Another transaction was in the way: the whole reply tried again may succeed.
bool conflict(const toolkit::SqlException &e);
// Making the connection failed, or its check before a statement did.
bool connecting(const toolkit::SqlException &e);
bool checking(const toolkit::SqlException &e);

class DatabaseFailures {
public:
    DatabaseFailures(const Options &o, const DatabaseAccess &database) : _o(o), _database(database) {}

    // Fills the failure of `out` from `e`; throws UsageError for a character set the
    // client library does not know.
    void explain(const toolkit::SqlException &e, Outcome &out);
    // True, with `out` filled, when an earlier reply's failure means this one is not tried.
    bool refusedBefore(Outcome &out) const;

private:
    std::string clientProgram() const;

    const Options &_o;
    const DatabaseAccess &_database;
    Outcome _notTried; // the failure of connecting after which no other reply is tried
    std::string _notTriedWhy;
};

} // namespace orlo::host
