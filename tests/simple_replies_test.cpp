// The token reply and the reply whose content is not read.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "JsonText.h"
#include "NettyHttpNull.h"
#include "NettyHttpToken.h"
#include "Printed.h"
#include "ReadError.h"
#include "RecordSteps.h"

using orlo::test::Kind;
using orlo::test::Marks;
using orlo::test::Outcome;
using orlo::test::parse;
using orlo::test::Step;
using orlo::test::text;

namespace {

// The scope member is one that no check below expects to be read; it must not disturb the reading
// of the other three.
const char kToken[] = R"({"authToken": "eyJhbGciOi.secret-auth", "expiration": "2026-03-01T08:00:00Z",
  "refreshToken": "r3fr3sh-secret", "scope": "device"})";

// Fills the three texts with a value no reply contains, so a field the reader never touched can be
// told from one it set to an empty text.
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
        bool ok = false;
        std::string err;
        // The captures are nested so that a single read is watched on both streams: the inner one
        // takes standard error, the outer one what is left for standard output. A token printed to
        // either would fail the test.
        const std::string out = orlo::test::printedBy(
            [&] { err = orlo::test::printedBy([&] { ok = t.jsonToObject(parse(k.json)); }, STDERR_FILENO); });
        EXPECT_EQ("", err);
        EXPECT_EQ("", out);
        EXPECT_TRUE(ok);
        EXPECT_EQ("", orlo::lastReadError());
        EXPECT_EQ(k.authToken, t.authToken);
        EXPECT_EQ(k.expiration, t.expiration);
        EXPECT_EQ(k.refreshToken, t.refreshToken);
    }
}

TEST(TokenRead, FailureKeepsLaterFieldsAndNamesNoTokenValue) {
    using R = NettyHttpToken;
    // Listed in the order the fields are read, because a failure at one step must leave the fields
    // of the later steps at their marks.
    const std::vector<Step<R>> steps = {
        text("authToken", Kind::RequiredString, &R::authToken),
        text("expiration", Kind::RequiredString, &R::expiration),
        text("refreshToken", Kind::RequiredString, &R::refreshToken),
    };
    const Marks<R> marks{{&R::authToken, &R::expiration, &R::refreshToken}, {}};
    // A null pointer stands for a member that is absent, in contrast to the JSON text null, which
    // is present but of the wrong type. A bare 3600 is refused as an integer, while the quoted
    // "3600" in the test above is accepted.
    const std::vector<orlo::test::StepValue> more = {
        {"authToken", {nullptr, Outcome::Fail, "missing"}},
        {"expiration", {"3600", Outcome::Fail, "expected a string, found a 32-bit integer"}},
        {"refreshToken", {nullptr, Outcome::Fail, "missing"}},
        {"refreshToken", {"null", Outcome::Fail, "expected a string, found null"}},
    };
    orlo::test::checkSteps(kToken, steps, marks, more);
}

TEST(TokenRead, MemberNamesMatchLetterForLetter) {
    NettyHttpToken t = marked();
    EXPECT_FALSE(t.jsonToObject(parse(R"({"AuthToken": "a", "authtoken": "b", "expiration": "e",
        "refreshToken": "r"})")));
    // Neither spelling counts as authToken, so it is reported missing even though the two other
    // members are there and valid.
    EXPECT_EQ("authToken: missing", orlo::lastReadError());
    EXPECT_EQ("old", t.authToken);
}

TEST(NullReply, AcceptsAnyValueAndLeavesNoReadError) {
    const char *values[] = {
        "{}",       R"({"a": 1, "b": [null, {}], "authToken": 5})", "[]", "[1, \"x\"]", "5", "-1.5e3", "null", "true",
        R"("text")"};
    for (const char *json : values) {
        SCOPED_TRACE(json);
        NettyHttpToken failing;
        // An array is no token reply, so this read fails and leaves an error behind. Without it
        // the last check would pass even if the reply below never cleared the error.
        ASSERT_FALSE(failing.jsonToObject(parse("[]")));
        ASSERT_NE("", orlo::lastReadError());

        NettyHttpNull reply;
        EXPECT_TRUE(reply.jsonToObject(parse(json)));
        EXPECT_EQ("", orlo::lastReadError());
    }
}

} // namespace
