// A process whose pool was never initialised, then one pointed at no server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpPeakValleyConfig.h"
#include "TestDatabase.h"
#include "Util/SqlPool.h"

using toolkit::SqlException;
using toolkit::SqlWriter;

namespace {

const char kNotInitialised[] = "数据库连接池未初始化";

TEST(UninitialisedPool, FirstBindingThrows) {
    SqlWriter writer("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')");
    try {
        writer << 5;
        ADD_FAILURE() << "no exception";
    } catch (const SqlException &e) {
        EXPECT_STREQ(kNotInitialised, e.what());
        EXPECT_EQ("SqlPool::checkInited", e.getSql());
    }
}

TEST(UninitialisedPool, StatementWithoutMarksThrowsWhenItRuns) {
    std::vector<std::vector<std::string>> rows;
    SqlWriter writer("DELETE FROM ORLO_DB.CarData");
    writer << 5; // no mark: dropped without touching the pool
    EXPECT_THROW_MSG(writer << rows, SqlException, kNotInitialised);
}

TEST(UninitialisedPool, StoringAPayloadThrows) {
    NettyHttpPeakValleyConfig config;
    EXPECT_THROW_MSG(config.NettyClientDataSync(), SqlException, kNotInitialised);
}

TEST(UnreachableServer, ConnectFailureCarriesTheClientText) {
    auto &pool = toolkit::SqlPool::Instance();
    pool.Init("localhost", 0, "ORLO_DB", "nobody", "not-the-password", "utf8mb4", "/nonexistent/orlo.sock");
    std::vector<std::vector<std::string>> rows;
    try {
        SqlWriter("SELECT 1") << rows;
        ADD_FAILURE() << "no exception";
    } catch (const SqlException &e) {
        EXPECT_EQ("mysql_real_connect", e.getSql());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/nonexistent/orlo.sock")) << e.what();
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("not-the-password"));
    }
}

} // namespace
