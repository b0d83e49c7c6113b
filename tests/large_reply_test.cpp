// Replies far deeper or larger than the server ever sends: every reader answers true or
// false and nothing overflows its stack.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpNull.h"
#include "NettyHttpPeakValleyConfig.h"
#include "NettyHttpToken.h"
#include "ReadError.h"
#include "TopologyReplies.h"

namespace {

// nested("[", "", "]", 3) gives "[[[]]]". The text is built by loops, so the depth costs no stack
// here; the reserved size leaves out `core`, which at most costs one more allocation.
std::string nested(const std::string &open, const std::string &core, const std::string &close, int depth) {
    std::string text;
    text.reserve((open.size() + close.size()) * depth);
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    text += core;
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

// elements("{}", 3) gives "[{},{},{}]", and a count of 0 gives "[]".
std::string elements(const std::string &element, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        text += (i ? "," : "") + element;
    }
    return text + "]";
}

// Every reader over `value`, each on a fresh object; the topology root's answer is returned.
bool readAll(const rapidjson::Value &value) {
    NettyHttpCrowdingDegreeConfig crowding;
    NettyHttpPeakValleyConfig period;
    NettyHttpDeviceConfig device;
    NettyHttpToken token;
    NettyHttpNull empty;
    (void)crowding.jsonToObject(value);
    (void)period.jsonToObject(value);
    (void)device.jsonToObject(value);
    (void)token.jsonToObject(value);
    (void)empty.jsonToObject(value);
    // The root is read last because the test looks at lastReadError() afterwards, and that must be
    // the root's error and not one of the other readers'.
    NettyHttpCarInfo root;
    return root.jsonToObject(value);
}

TEST(LargeReplies, DeepAndHugeValuesReadFalseOrTrueWithoutCrashing) {
    // An unfinished object: it ends after a comma, so each case that uses it has to add at least
    // one member and the closing brace.
    const std::string head = R"({"id":"t","label":"train","attr":)" + orlo::test::trainRecordJson(4, "n", "c") + ",";
    struct Case {
        const char *name;
        std::string text;
        bool topologyRead;
        const char *error;
    };
    // Each error names the first thing the root refuses. In the deep objects the outermost one
    // already lacks its id, so its children are never reached; of the million empty children the
    // first one ends the read.
    const Case cases[] = {
        {"arrays 100000 deep", nested("[", "", "]", 100000), false, "expected an object, found an array"},
        {"objects 100000 deep", nested(R"({"children":)", "[]", "}", 100000), false, "id: missing"},
        {"children 100000 deep", head + R"("children":)" + nested("[", "", "]", 100000) + "}", false,
         "children[0]: expected an object, found an array"},
        {"a million children", head + R"("children":)" + elements("{}", 1000000) + "}", false,
         "children[0].id: missing"},
        {"a million extra members",
         head + R"("children":[])" +
             [] {
                 std::string members;
                 for (int i = 0; i < 1000000; ++i) {
                     // Each member brings its own leading comma, as it follows the "children"
                     // member: ,"m0":0,"m1":1 and so on.
                     members += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
                 }
                 return members;
             }() +
             "}",
         true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rapidjson::Document doc;
        // RapidJSON's default parser recurses once per level, so 100000 levels could overflow the
        // stack before a reader ever saw the value. The iterative parser keeps its state on the
        // heap.
        doc.Parse<rapidjson::kParseIterativeFlag>(c.text.c_str(), c.text.size());
        ASSERT_FALSE(doc.HasParseError());
        EXPECT_EQ(c.topologyRead, readAll(doc));
        EXPECT_EQ(c.error, orlo::lastReadError());
    }
}

} // namespace
