#pragma once

#include <cstddef>

#include <rapidjson/fwd.h>

namespace orlo::bench {

// NettyHttpCarInfo::jsonToObject on a fresh root, from the same sources as liborlo_core
// but without the read diagnostic; `devices` gets the number of devices read.
bool readTopologyQuietly(const rapidjson::Value &data, std::size_t &devices);

} // namespace orlo::bench
