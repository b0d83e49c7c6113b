/*
 * Reports success for any JSON value and keeps nothing of it.
 */
#include "NettyHttpNull.h"

#include "PayloadReader.h"

bool NettyHttpNull::jsonToObject(const rapidjson::Value &object) { return orlo::detail::acceptAnything(object); }
