// The token reply and the reply whose content is not read.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "JsonText.h"
#include "NettyHttpNull.h"
#include "NettyHttpToken.h"
#include "ReadError.h"

using orlo::test::parse;
using orlo::test::withMember;

namespace {

const char kToken[] = R"({"authToken": "eyJhbGciOi.secret-auth", "expiration": "2026-03-01T08:00:00Z",
  "refreshToken": "r3fr3sh-secret", "scope": "device"})";

NettyHttpToken marked() {
    NettyHttpToken t;
    t.authToken = t.expiration = t.refreshToken = "old";
    return t;
}

TEST(TokenRead, ReadsTheThreeTextsAsSentAndPrintsNothing) {
    struct Case {
        const char *json;
        const char *authToken;
        const char *expiration;
        const char *refreshToken;
    };
    const Case cases[] = {
        {kToken, "eyJhbGciOi.secret-auth", "2026-03-01T08:00:00Z", "r3fr3sh-secret"},
        {R"({"authToken": "", "expiration": "", "refreshToken": ""})", "", "", ""},
        {R"({"refreshToken": "r", "expiration": "3600", "authToken": "a\u0000tail"})", "a", "3600", "r"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.json);
        NettyHttpToken t = marked();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = t.jsonToObject(parse(k.json));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_TRUE(ok);
        EXPECT_EQ("", orlo::lastReadError());
        EXPECT_EQ(k.authToken, t.authToken);
        EXPECT_EQ(k.expiration, t.expiration);
        EXPECT_EQ(k.refreshToken, t.refreshToken);
    }
}

TEST(TokenRead, FailureKeepsLaterFieldsAndNamesNoTokenValue) {
    const orlo::test::FailingStep cases[] = {
        {"authToken", nullptr, "authToken: missing", 0},
        {"expiration", "3600", "expiration: expected a string, found a 32-bit integer", 1},
        {"refreshToken", nullptr, "refreshToken: missing", 2},
        {"refreshToken", "null", "refreshToken: expected a string, found null", 2},
    };
    for (const orlo::test::FailingStep &k : cases) {
        SCOPED_TRACE(orlo::test::traceOf(k));
        NettyHttpToken t = marked();
        EXPECT_FALSE(t.jsonToObject(parse(withMember(kToken, k.member, k.value))));
        EXPECT_EQ(k.error, orlo::lastReadError());
        EXPECT_EQ(k.assignedSteps > 0 ? "eyJhbGciOi.secret-auth" : "old", t.authToken);
        EXPECT_EQ(k.assignedSteps > 1 ? "2026-03-01T08:00:00Z" : "old", t.expiration);
        EXPECT_EQ("old", t.refreshToken);
    }
}

TEST(TokenRead, MemberNamesMatchLetterForLetter) {
    NettyHttpToken t = marked();
    EXPECT_FALSE(t.jsonToObject(parse(R"({"AuthToken": "a", "authtoken": "b", "expiration": "e",
        "refreshToken": "r"})")));
    EXPECT_EQ("authToken: missing", orlo::lastReadError());
    EXPECT_EQ("old", t.authToken);
}

TEST(NullReply, AcceptsAnyValueAndLeavesNoReadError) {
    const char *values[] = {"{}", R"({"a": 1, "b": [null, {}], "authToken": 5})", "[]", "[1, \"x\"]", "5",
                            "-1.5e3", "null", "true", R"("text")"};
    for (const char *json : values) {
        SCOPED_TRACE(json);
        NettyHttpToken failing;
        ASSERT_FALSE(failing.jsonToObject(parse("[]")));
        ASSERT_NE("", orlo::lastReadError());

        NettyHttpNull reply;
        EXPECT_TRUE(reply.jsonToObject(parse(json)));
        EXPECT_EQ("", orlo::lastReadError());
    }
}

} // namespace
