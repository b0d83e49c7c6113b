// A process whose pool was never initialised, then one pointed at no server.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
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
        EXPECT_EQ(0u, e.getErrorCode()); // the layer's own failure, not the client's
    }
}

TEST(UninitialisedPool, StatementWithoutMarksThrowsWhenItRuns) {
    std::vector<std::vector<std::string>> rows;
    SqlWriter writer("DELETE FROM ORLO_DB.CarData");
    writer << 5; // no mark: dropped without touching the pool
    EXPECT_THROW_MSG(writer << rows, SqlException, kNotInitialised);
}

// The pool's check throws at the first binding, so no statement is ever sent.
TEST(UninitialisedPool, StoringAPayloadThrowsBeforeAnythingIsSent) {
    NettyHttpPeakValleyConfig period;
    NettyHttpCrowdingDegreeConfig entry;
    NettyHttpDeviceConfig device;
    struct Case {
        const char *name;
        std::function<bool()> store;
    };
    const Case cases[] = {
        {"peak/valley period", [&] { return period.NettyClientDataSync(); }},
        {"crowding-degree entry", [&] { return entry.NettyClientDataSync(); }},
        {"device configuration", [&] { return device.NettyClientDataSync(); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        try {
            k.store();
            ADD_FAILURE() << "no exception";
        } catch (const SqlException &e) {
            EXPECT_STREQ(kNotInitialised, e.what());
            EXPECT_EQ("SqlPool::checkInited", e.getSql());
        }
    }
}

TEST(UnreachableServer, ConnectFailureCarriesTheClientText) {
    auto &pool = toolkit::SqlPool::Instance();
    pool.Init("localhost", 0, "ORLO_DB", "nobody", "not-the-password", "utf8mb4", "/nonexistent/orlo.sock");
    std::vector<std::vector<std::string>> rows;
    // Binding only records the value: no connection is tried before the statement runs.
    SqlWriter writer("SELECT '?'");
    EXPECT_NO_THROW(writer << "bound");
    try {
        writer << rows;
        ADD_FAILURE() << "no exception";
    } catch (const SqlException &e) {
        EXPECT_EQ("mysql_real_connect", e.getSql());
        EXPECT_EQ(2002u, e.getErrorCode()); // the client's "cannot connect" through a socket
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/nonexistent/orlo.sock")) << e.what();
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("not-the-password"));
    }
}

} // namespace
