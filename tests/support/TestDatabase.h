// The private MariaDB server that scripts/test.sh starts, as tests see it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Util/SqlPool.h"

namespace orlo::test {

using Rows = std::vector<std::vector<std::string>>;

// Socket and user of the private server (ORLO_DB_SOCKET, ORLO_DB_USER); throws when unset.
std::string serverSocket();
std::string serverUser();

// Points the process-wide pool at the private server (once per process).
void initPool();

// Runs one statement through the pool and returns its rows.
Rows query(const std::string &sql);

// `bytes` as the server's HEX() shows them: two upper-case digits per byte.
std::string hex(const std::string &bytes);

// Empties every table of ORLO_DB.
void resetTables();

// The tables a topology synchronisation writes, every column but the row number, in id order.
Rows trains();
Rows cars();
Rows sources();

// All three, each behind a "--" row. Columns::Updated leaves out the columns that only an
// insert sets, which depend on which of two racing runs inserted a row.
enum class Columns { All, Updated };
Rows snapshot(Columns columns = Columns::All);

// The statements the server received from now on, as its general query log holds them
// (the log writes statements byte for byte, but without their trailing blanks).
class GeneralLog {
public:
    GeneralLog();
    explicit GeneralLog(std::string path); // another server's log file
    std::vector<std::string> statements() const;

private:
    std::string _path;
    std::streamoff _start;
};

// A fresh ORLO_DB for every test.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPool();
        resetTables();
    }
};

} // namespace orlo::test

// Checks that `statement` throws `type` whose what() is exactly `message`.
#define EXPECT_THROW_MSG(statement, type, message)                                       \
    do {                                                                                 \
        try {                                                                            \
            statement;                                                                   \
            ADD_FAILURE() << "no exception from " #statement;                            \
        } catch (const type &e) {                                                        \
            EXPECT_EQ(std::string(message), e.what());                                   \
        }                                                                                \
    } while (false)
