// Shared body of the fuzz targets. The bytes are parsed with RapidJSON; the document and
// every value nested in it are handed to a payload class's jsonToObject, once on a fresh
// object and once on an object that already read the previous value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <rapidjson/document.h>

namespace orlo::fuzz {

// Every value of the document, the document itself first, without recursion (nesting
// thousands deep must not exhaust the stack).
inline std::vector<const rapidjson::Value *> allValues(const rapidjson::Value &root) {
    std::vector<const rapidjson::Value *> values{&root};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const rapidjson::Value &v = *values[i];
        if (v.IsObject()) {
            for (auto &m : v.GetObject()) {
                values.push_back(&m.value);
            }
        } else if (v.IsArray()) {
            for (auto &e : v.GetArray()) {
                values.push_back(&e);
            }
        }
    }
    return values;
}

inline void check(bool invariant) {
    if (!invariant) {
        std::abort();
    }
}

// Runs `readInto(payload, value, fresh)` for every value; `Payload` must be default
// constructible. Returns nothing: a crash, a sanitizer report or an exception is the finding.
template <typename Payload, typename ReadInto>
void feed(const uint8_t *data, std::size_t size, ReadInto &&readInto) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char *>(data), size);
    if (doc.HasParseError()) {
        return;
    }
    Payload reused;
    for (const rapidjson::Value *value : allValues(doc)) {
        Payload fresh;
        readInto(fresh, *value, true);
        readInto(reused, *value, false);
    }
}

template <typename Payload>
void feed(const uint8_t *data, std::size_t size) {
    feed<Payload>(data, size, [](Payload &p, const rapidjson::Value &v, bool) { (void)p.jsonToObject(v); });
}

} // namespace orlo::fuzz
