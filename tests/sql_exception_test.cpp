// What an exception of the SQL layer reports, made by each constructor and copied as a
// program copies it: the call, kept behind the text, never shows in what().
#include <string>

#include <gtest/gtest.h>

#include "Util/SqlConnection.h"

using toolkit::SqlException;

namespace {

TEST(SqlException, ReportsWhatEachConstructorWasGiven) {
    using namespace std::string_literals;
    struct Case {
        const char *name;
        SqlException made;
        const char *what;
        const char *sql;
        unsigned code;
        const char *call;
    };
    const Case cases[] = {
        {"text and statement", SqlException("SELECT 1", "refused"), "refused", "SELECT 1", 0, ""},
        {"with the number", SqlException("SELECT 1", "Duplicate entry", 1062), "Duplicate entry", "SELECT 1", 1062, ""},
        {"with the call", SqlException("", "Can't connect", 2002, "mysql_real_connect"), "Can't connect", "", 2002,
         "mysql_real_connect"},
        {"empty call", SqlException("", "lost", 2013, ""), "lost", "", 2013, ""},
        // what() always ended at a NUL; what follows it is not taken for the call.
        {"text holding a NUL", SqlException("", "before\0after"s, 0, "mysql_ping"), "before", "", 0, "mysql_ping"},
        {"text holding a NUL, no call", SqlException("", "before\0after"s, 0), "before", "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SqlException copy = c.made;
        for (const SqlException *e : {&c.made, &copy}) {
            EXPECT_STREQ(c.what, e->what());
            EXPECT_EQ(c.sql, e->getSql());
            EXPECT_EQ(c.code, e->getErrorCode());
            EXPECT_EQ(c.call, e->getCall());
        }
    }
}

} // namespace
