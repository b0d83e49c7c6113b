// The reply to an authentication request. The tokens are credentials: the library only
// reads them into these fields, and nothing in it prints, logs, stores or forwards them.
#pragma once

#include <string>

#include <rapidjson/fwd.h>

#include "OrloCoreExport.h"

class ORLO_CORE_API NettyHttpToken {
public:
    bool jsonToObject(const rapidjson::Value &object);

    std::string authToken;
    std::string expiration; // as sent; nothing here parses it
    std::string refreshToken;
};
