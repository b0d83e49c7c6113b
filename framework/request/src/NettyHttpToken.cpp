/*
 * Reads a token from a JSON object in one chain whose && stops at the first failing member.
 */
#include "NettyHttpToken.h"

#include "PayloadReader.h"

bool NettyHttpToken::jsonToObject(const rapidjson::Value &object) {
    return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
        return in.required("authToken", authToken) && in.required("expiration", expiration) &&
               in.required("refreshToken", refreshToken);
    });
}
