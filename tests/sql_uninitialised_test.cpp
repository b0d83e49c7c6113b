// A process whose pool was never initialised, then one pointed at no server.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpPeakValleyConfig.h"
#include "TestDatabase.h"
#include "Util/SqlPool.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Property;
using ::testing::StrEq;
using ::testing::Throws;
using toolkit::SqlException;
using toolkit::SqlWriter;

namespace {

const char kNotInitialised[] = "数据库连接池未初始化";

TEST(UninitialisedPool, FirstBindingThrows) {
    SqlWriter writer("INSERT INTO ORLO_DB.TrainInfo(carId) VALUES('?')");
    // Error number 0: the layer's own failure, not the client's.
    EXPECT_THAT([&] { writer << 5; }, orlo::test::throwsSql(kNotInitialised, "SqlPool::checkInited", 0u));
}

TEST(UninitialisedPool, StatementWithoutMarksThrowsWhenItRuns) {
    std::vector<std::vector<std::string>> rows;
    SqlWriter writer("DELETE FROM ORLO_DB.CarData");
    writer << 5; // no mark: dropped without touching the pool
    EXPECT_THAT([&] { writer << rows; }, orlo::test::throwsSql(kNotInitialised));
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
        EXPECT_THAT([&] { k.store(); },
                    Throws<SqlException>(AllOf(Property(&SqlException::what, StrEq(kNotInitialised)),
                                               Property(&SqlException::getSql, "SqlPool::checkInited"),
                                               Property(&SqlException::kind, SqlException::Kind::Local))));
    }
}

TEST(UnreachableServer, ConnectFailureCarriesTheClientText) {
    auto &pool = toolkit::SqlPool::Instance();
    pool.Init("localhost", 0, "ORLO_DB", "nobody", "not-the-password", "utf8mb4", "/nonexistent/orlo.sock");
    std::vector<std::vector<std::string>> rows;
    // Binding only records the value: no connection is tried before the statement runs.
    SqlWriter writer("SELECT '?'");
    EXPECT_NO_THROW(writer << "bound");
    // 2002: the client's "cannot connect" through a socket.
    EXPECT_THAT([&] { writer << rows; },
                Throws<SqlException>(AllOf(Property(&SqlException::getSql, ""),
                                           Property(&SqlException::getCall, "mysql_real_connect"),
                                           Property(&SqlException::kind, SqlException::Kind::NoServer),
                                           Property(&SqlException::getErrorCode, 2002u),
                                           Property(&SqlException::what, HasSubstr("/nonexistent/orlo.sock")),
                                           Property(&SqlException::what, Not(HasSubstr("not-the-password"))))));
}

} // namespace
