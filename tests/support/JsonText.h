// Building JSON texts for reading tests: parse one, or derive a variant with one member
// replaced, added or removed.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace orlo::test {

inline rapidjson::Document parse(const std::string &text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// A payload read from `text`; the test fails when the read returns false.
template <class Payload>
Payload readPayload(const std::string &text) {
    Payload payload;
    EXPECT_TRUE(payload.jsonToObject(parse(text))) << text;
    return payload;
}

// `object` with the member `name` set to the JSON literal `literal` (in place when the
// member exists, appended otherwise), or removed when `literal` is nullptr.
inline std::string withMember(const std::string &object, const char *name, const char *literal) {
    rapidjson::Document doc = parse(object);
    std::string out = "{";
    bool found = false;
    auto add = [&out](const std::string &key, const std::string &value) {
        out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":") + value;
    };
    for (auto &m : doc.GetObject()) {
        std::string key = m.name.GetString();
        if (key == name) {
            found = true;
            if (literal) {
                add(key, literal);
            }
            continue;
        }
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        m.value.Accept(writer);
        add(key, buffer.GetString());
    }
    if (!found && literal) {
        add(name, literal);
    }
    return out + "}";
}

} // namespace orlo::test
