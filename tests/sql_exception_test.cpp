// What an exception of the SQL layer reports, made by each constructor and copied as a
// program copies it: the call and the kind, kept behind the text, never show in what().
#include <string>

#include <gtest/gtest.h>

#include "Util/SqlConnection.h"

using toolkit::SqlException;
using Kind = toolkit::SqlException::Kind;

namespace {

// A constructor given no kind derives it from the error number: 1062 becomes Refused, 1213
// Conflict, 2013 InDoubt, while 0, 2002 and 2014 become Local. A kind that is passed wins over the
// number, as 2002 with NoServer shows.
TEST(SqlException, ReportsWhatEachConstructorWasGiven) {
    using namespace std::string_literals;
    struct Case {
        const char *name;
        SqlException made;
        const char *what;
        const char *sql;
        unsigned code;
        const char *call;
        Kind kind;
    };
    // The texts holding a NUL need the `s` suffix, since a plain literal converted to a string
    // would already end at the NUL. In the row of another kind, the new kind replaces InDoubt
    // while text, statement, number and call are carried over.
    const Case cases[] = {
        {"text and statement", SqlException("SELECT 1", "refused"), "refused", "SELECT 1", 0, "", Kind::Local},
        {"with the number", SqlException("SELECT 1", "Duplicate entry", 1062), "Duplicate entry", "SELECT 1", 1062, "",
         Kind::Refused},
        {"a deadlock's number", SqlException("SELECT 1", "Deadlock found", 1213), "Deadlock found", "SELECT 1", 1213,
         "", Kind::Conflict},
        {"a lost connection's number", SqlException("SELECT 1", "Lost connection", 2013), "Lost connection", "SELECT 1",
         2013, "", Kind::InDoubt},
        {"another client number", SqlException("SELECT 1", "Commands out of sync", 2014), "Commands out of sync",
         "SELECT 1", 2014, "", Kind::Local},
        {"with the call", SqlException("", "Can't connect", 2002, "mysql_real_connect"), "Can't connect", "", 2002,
         "mysql_real_connect", Kind::Local},
        {"with the kind", SqlException("", "Can't connect", 2002, "mysql_real_connect", Kind::NoServer),
         "Can't connect", "", 2002, "mysql_real_connect", Kind::NoServer},
        {"of another kind", SqlException(SqlException("UPDATE t", "lost", 2013, "x"), Kind::ScopeLost), "lost",
         "UPDATE t", 2013, "x", Kind::ScopeLost},
        {"empty call", SqlException("", "lost", 2013, ""), "lost", "", 2013, "", Kind::InDoubt},
        // what() always ended at a NUL; what follows it is not taken for the call.
        {"text holding a NUL", SqlException("", "before\0after"s, 0, "mysql_ping"), "before", "", 0, "mysql_ping",
         Kind::Local},
        {"text holding a NUL, no call", SqlException("", "before\0after"s, 0), "before", "", 0, "", Kind::Local},
        {"every kind is kept", SqlException("", "set-up", 0, "", Kind::SetUp), "set-up", "", 0, "", Kind::SetUp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The call and the kind travel with the text, so the copy has to give back the same values
        // as the original.
        const SqlException copy = c.made;
        // The original is checked after the copy was made, so copying must not have taken anything
        // from it either.
        for (const SqlException *e : {&c.made, &copy}) {
            // STREQ compares characters up to the first NUL; EXPECT_EQ on two char pointers would
            // compare addresses.
            EXPECT_STREQ(c.what, e->what());
            EXPECT_EQ(c.sql, e->getSql());
            EXPECT_EQ(c.code, e->getErrorCode());
            EXPECT_EQ(c.call, e->getCall());
            EXPECT_EQ(c.kind, e->kind());
        }
    }
}

} // namespace
