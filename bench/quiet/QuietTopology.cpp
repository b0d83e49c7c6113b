// The topology reading built a second time from the library's own sources, with the read
// diagnostic compiled out (ORLO_READ_DIAGNOSTICS 0), so that one benchmark process can run
// both. The sources go inside namespace quiet; everything they include comes first, at
// global scope, so that their own includes add nothing inside it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"
#include "PayloadReader.h"
#include "QuietTopology.h"
#include "SyncRules.h"
#include "Util/SqlPool.h"

static_assert(!orlo::detail::kDescribe, "the quiet build must compile the diagnostic out");

namespace quiet {
#include "NettyHttpTrainInfo.cpp"
#include "NettyHttpCarDevData.cpp"
#include "NettyHttpCarInfo.cpp"
} // namespace quiet

namespace orlo::bench {

bool readTopologyQuietly(const rapidjson::Value &data, std::size_t &devices) {
    quiet::NettyHttpCarInfo root;
    bool ok = root.jsonToObject(data);
    devices = 0;
    for (const auto &car : root.children) {
        devices += car.children.size();
    }
    return ok;
}

} // namespace orlo::bench
