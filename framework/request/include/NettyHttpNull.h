// The payload of a reply whose content is not read: any JSON value is accepted, so such a
// reply goes through the same construct-then-read steps as every other.
#pragma once

#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"

class ORLO_CORE_API NettyHttpNull {
public:
    bool jsonToObject(const rapidjson::Value &object);
};
