// Stores one peak/valley period through the installed library, then counts its rows
// through the host's own statement: both go through the one pool of the process.
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "NettyHttpPeakValleyConfig.h"
#include "ReadError.h"
#include "Util/SqlPool.h"

// Usage: orlo_consumer SOCKET USER PVCID
int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOCKET USER PVCID\n", argv[0]);
        return 64;
    }
    toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", argv[2], "", "utf8mb4", argv[1]);

    std::string reply = std::string(R"({"addTime": "2026-12-01 06:00:00", "updateTime": "2026-12-01 06:00:00",
        "createBy": 1, "updateBy": 1, "appId": 3, "startTime": "17:00:00", "endTime": "19:00:00",
        "timeType": 2, "pvcId": )") +
                        argv[3] + "}";
    rapidjson::Document object;
    object.Parse(reply.c_str());
    NettyHttpPeakValleyConfig period;
    if (!period.jsonToObject(object)) {
        std::fprintf(stderr, "refused: %s\n", orlo::lastReadError().c_str());
        return 1;
    }
    try {
        period.NettyClientDataSync();
        std::vector<std::vector<std::string>> rows;
        toolkit::SqlWriter("SELECT COUNT(*) FROM ORLO_DB.PeakValleyConfig WHERE pvcId = ?") << period.pvcId << rows;
        std::printf("period %d stored, rows %s\n", period.pvcId, rows.at(0).at(0).c_str());
    } catch (const toolkit::SqlException &e) {
        std::fprintf(stderr, "database: %s\n", e.what());
        return 2;
    }
    return 0;
}
