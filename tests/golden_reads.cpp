// What every reader makes of the saved inputs: the fuzz corpora, the sample replies and the
// replies the tests build. Each value of each document is read into a fresh object and into
// one object that read the values before it; the golden text holds, per read, the result,
// every field the read changed, the failure (path, reason, lastReadError()) and what the read
// printed. A change to the reading code must leave these texts as they are.
//   read_golden GOLDEN_DIR SOURCE_DIR           compares, prints the first difference
//   read_golden --write GOLDEN_DIR SOURCE_DIR   writes them anew
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpNull.h"
#include "NettyHttpPeakValleyConfig.h"
#include "NettyHttpToken.h"
#include "Printed.h"
#include "ReadError.h"
#include "TopologyReplies.h"

// Each reply the topology property target makes from its input, handed over by that target.
void goldenReplyMade(const std::string &json);
// Comes from the topology property target, linked into this program. goldenTexts() calls it
// directly with each saved input, and the target passes the replies it builds back through
// goldenReplyMade().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

// Points at a local vector of goldenTexts() while the property target runs, and is null otherwise;
// goldenReplyMade() then drops what it is given.
std::vector<std::string> *g_made = nullptr;

std::string shown(const std::string &text) { return orlo::test::shownBytes(text); }

// Credentials go into the golden text as their length and a hash: a change still shows.
std::string hidden(const std::string &text) {
    // 64-bit FNV-1a: xor with the byte, then multiply, letting the product wrap in the unsigned
    // type. The loop takes unsigned char so that bytes above 0x7f hash alike whether plain char is
    // signed or not. An empty text keeps the start value: <0 bytes, fnv cbf29ce484222325>.
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : text) {
        h = (h ^ c) * 0x100000001b3u;
    }
    // The brackets, the words and the 16 hash digits take 30 characters, which leaves 17 for the
    // length before snprintf would cut the text.
    char out[48];
    std::snprintf(out, sizeof out, "<%zu bytes, fnv %016llx>", text.size(), static_cast<unsigned long long>(h));
    return out;
}

// Every field of an object, as "path" -> shown value.
using Fields = std::map<std::string, std::string>;

// Collects the fields of one object. It is passed by value, but each copy refers to the same map,
// so nested objects write into the one snapshot and differ only in their prefix. The map has to
// outlive all copies.
struct Out {
    Fields &fields;
    std::string prefix;

    void operator()(const char *name, const std::string &v) { fields[prefix + name] = shown(v); }
    void operator()(const char *name, int32_t v) { fields[prefix + name] = std::to_string(v); }
    void secret(const char *name, const std::string &v) { fields[prefix + name] = hidden(v); }
    // Prefixes add up: nested("children[0]") and then nested("attr") record appId as
    // children[0].attr.appId.
    Out nested(const std::string &name) const { return {fields, prefix + name + "."}; }
};

// No fields to record, so for this payload the golden text rests on the result, the failure and
// what was printed.
void fields(const NettyHttpNull &, Out) {}

void fields(const NettyHttpToken &o, Out f) {
    f.secret("authToken", o.authToken);
    f("expiration", o.expiration);
    f.secret("refreshToken", o.refreshToken);
}

// The quoted names are the keys in the golden text, so changing one changes the text. A member
// that is not listed in its overload is not watched: a read that alters it leaves no trace.
void fields(const NettyHttpCrowdingDegreeConfig &o, Out f) {
    f("addTime", o.addTime), f("updateTime", o.updateTime), f("createBy", o.createBy), f("updateBy", o.updateBy);
    f("enableFlag", o.enableFlag), f("attr1", o.attr1), f("attr2", o.attr2), f("attr3", o.attr3);
    f("appId", o.appId), f("configId", o.configId), f("conKey", o.conKey), f("conValue", o.conValue);
    f("active", o.active), f("remark", o.remark);
}

void fields(const NettyHttpPeakValleyConfig &o, Out f) {
    f("addTime", o.addTime), f("updateTime", o.updateTime), f("createBy", o.createBy), f("updateBy", o.updateBy);
    f("attr1", o.attr1), f("attr2", o.attr2), f("attr3", o.attr3), f("appId", o.appId), f("pvcId", o.pvcId);
    f("startTime", o.startTime), f("endTime", o.endTime), f("timeType", o.timeType), f("remark", o.remark);
}

void fields(const NettyHttpDeviceConfig &o, Out f) {
    f("addTime", o.addTime), f("updateTime", o.updateTime), f("createBy", o.createBy), f("updateBy", o.updateBy);
    f("enableFlag", o.enableFlag), f("attr1", o.attr1), f("attr2", o.attr2), f("attr3", o.attr3);
    f("appId", o.appId), f("dvConfigId", o.dvConfigId), f("dvId", o.dvId), f("algoType", o.algoType);
    f("remark", o.remark);
}

void fields(const NettyHttpTrainInfo &o, Out f) {
    f("addTime", o.addTime), f("updateTime", o.updateTime), f("createBy", o.createBy), f("updateBy", o.updateBy);
    f("enableFlag", o.enableFlag), f("attr1", o.attr1), f("attr2", o.attr2), f("attr3", o.attr3);
    f("appId", o.appId), f("carId", o.carId), f("carType", o.carType), f("carName", o.carName);
    f("parentCarCode", o.parentCarCode), f("carCode", o.carCode), f("carImgUrl", o.carImgUrl);
    f("orderNo", o.orderNo), f("remark", o.remark);
}

void fields(const CarDevData &o, Out f) {
    f("addTime", o.addTime), f("updateTime", o.updateTime), f("createBy", o.createBy), f("updateBy", o.updateBy);
    f("enableFlag", o.enableFlag), f("attr1", o.attr1), f("attr2", o.attr2), f("attr3", o.attr3);
    f("appId", o.appId), f("dvId", o.dvId), f("parentDvId", o.parentDvId), f("linkDvId", o.linkDvId);
    f("carId", o.carId), f("carriageId", o.carriageId), f("deviceType", o.deviceType);
    f("deviceSubType", o.deviceSubType), f("deviceControlType", o.deviceControlType);
    f("deviceSource", o.deviceSource), f("deviceUuid", o.deviceUuid), f("deviceNum", o.deviceNum);
    f("birdDeviceCode", o.birdDeviceCode), f("deviceName", o.deviceName);
    // The account data of a device are recorded by length and hash, like the tokens.
    f.secret("deviceUserName", o.deviceUserName), f.secret("devicePassWord", o.devicePassWord);
    f("localIp", o.localIp), f("port", o.port), f("deviceMac", o.deviceMac), f("stream", o.stream);
    f("place", o.place), f("longitude", o.longitude), f("latitude", o.latitude), f("coX", o.coX);
    f("coY", o.coY), f("coZ", o.coZ), f("uploadId", o.uploadId), f("imgUrl", o.imgUrl), f("remark", o.remark);
    f("orderNo", o.orderNo);
}

// Here children is recorded as a plain value under one key, unlike the node types below, whose
// children are a vector and go through children().
void fields(const CarBasicData &o, Out f) {
    f("id", o.id), f("pid", o.pid), f("label", o.label), f("attr1", o.attr1), f("child", o.child);
    f("children", o.children);
    fields(o.attr, f.nested("attr"));
}

// Records the count and then each node under its index, so two nodes give children.size = 2,
// children[0].id, children[1].id and so on. The fields() overload for a node may stand further
// down: Out belongs to this unnamed namespace, so argument-dependent lookup finds the overload
// when the template is instantiated.
template <typename Node>
void children(const std::vector<Node> &nodes, Out f) {
    f("children.size", static_cast<int32_t>(nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        fields(nodes[i], f.nested("children[" + std::to_string(i) + "]"));
    }
}

void fields(const NettyHttpCarDevData &o, Out f) {
    f("id", o.id), f("pid", o.pid), f("label", o.label), f("attr1", o.attr1), f("child", o.child);
    fields(o.attr, f.nested("attr"));
    children(o.children, f);
}

// Goes down the tree through children(), which calls the fields() overload of the child type; the
// depth is set by the types, not by the input.
void fields(const NettyHttpCarInfo &o, Out f) {
    f("id", o.id), f("pid", o.pid), f("label", o.label), f("attr1", o.attr1), f("child", o.child);
    fields(o.attr, f.nested("attr"));
    children(o.children, f);
}

template <typename Payload>
Fields fieldsOf(const Payload &p) {
    Fields all;
    fields(p, Out{all, ""});
    return all;
}

using orlo::test::printedBy;

// One read and what it did to `payload`.
template <typename Payload>
void readInto(Payload &payload, const rapidjson::Value &value, const char *mode, std::string &out) {
    // The snapshot is taken before the read so that only changes are listed. A read that fails
    // after setting some fields therefore shows which ones it had already set.
    const Fields before = fieldsOf(payload);
    bool ok = false;
    const std::string printed = printedBy([&] { ok = payload.jsonToObject(value); });
    const Fields after = fieldsOf(payload);
    // Taken before the next jsonToObject() call, since the failure belongs to the last read. The
    // lines below appear only when there is something to say, so a clean read that changes nothing
    // leaves just its mode line.
    const orlo::ReadFailure &failure = orlo::lastReadFailure();
    out += std::string("  ") + mode + ": " + (ok ? "true" : "false") + "\n";
    if (!failure.path.empty() || !failure.reason.empty()) {
        out += "    failure " + shown(failure.path) + " " + shown(failure.reason) + "\n";
    }
    if (!orlo::lastReadError().empty()) {
        out += "    error " + shown(orlo::lastReadError()) + "\n";
    }
    if (!printed.empty()) {
        out += "    printed " + shown(printed) + "\n";
    }
    // Lists new and changed fields in the order of the map, which keeps the text stable. If a list
    // grows from 2 nodes to 3, this prints children.size = 3 and the paths under children[2].
    for (const auto &[path, v] : after) {
        auto was = before.find(path);
        if (was == before.end() || was->second != v) {
            out += "    " + path + " = " + v + "\n";
        }
    }
    // The other direction: when a reused object's list shrinks, the paths of the dropped nodes
    // exist only in the earlier snapshot.
    for (const auto &[path, v] : before) {
        if (!after.count(path)) {
            out += "    " + path + " gone\n";
        }
    }
}

// Every value of the document with its JSON pointer, the document first, breadth first
// without recursion.
std::vector<std::pair<std::string, const rapidjson::Value *>> allValues(const rapidjson::Value &root) {
    // The vector is both the result and the work queue. Appending may move its elements, so the
    // loop goes by index and copies the path; v stays valid because it refers into the document,
    // which must outlive the result. {"data": [1, 2]} gives "", /data, /data/0 and /data/1.
    std::vector<std::pair<std::string, const rapidjson::Value *>> values{{"", &root}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string at = values[i].first;
        const rapidjson::Value &v = *values[i].second;
        if (v.IsObject()) {
            for (auto &m : v.GetObject()) {
                // Built with the stored length, so a member name with a NUL byte inside is kept
                // whole.
                values.emplace_back(at + "/" + std::string(m.name.GetString(), m.name.GetStringLength()), &m.value);
            }
        } else if (v.IsArray()) {
            for (rapidjson::SizeType e = 0; e < v.Size(); ++e) {
                values.emplace_back(at + "/" + std::to_string(e), &v[e]);
            }
        }
    }
    return values;
}

template <typename Payload>
void readDocument(const char *payload, const std::string &title, const std::string &json, std::string &out) {
    out += "== " + title + " as " + payload + "\n";
    rapidjson::Document doc;
    // The iterative parser keeps its state off the call stack, so a deeply nested corpus file
    // cannot exhaust it. The length is passed because the text may contain NUL bytes.
    doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    if (doc.HasParseError()) {
        out += "  does not parse\n";
        return;
    }
    // Lives for the whole document, so a field that a read fails to reset shows up as a difference
    // between the fresh and the reused result. A new one per document keeps documents independent
    // of each other.
    Payload reused;
    for (const auto &[pointer, value] : allValues(doc)) {
        out += "- " + shown(pointer) + "\n";
        Payload fresh;
        readInto(fresh, *value, "fresh", out);
        readInto(reused, *value, "reused", out);
    }
}

using Reading = std::function<void(const std::string &, const std::string &, std::string &)>;

// Wraps readDocument() for one payload type so that the types can share a table. The lambda keeps
// only the pointer to the name, which must stay valid; the macro below passes a string literal
// made from the type itself, so name and type agree.
template <typename Payload>
Reading as(const char *payload) {
    return [payload](const std::string &title, const std::string &json, std::string &out) {
        readDocument<Payload>(payload, title, json, out);
    };
}
#define ORLO_AS(Payload) as<Payload>(#Payload)

std::string fileText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, so the paths are sorted to give the same golden text on each
// machine. Subfolders are left out, and a missing folder throws.
std::vector<fs::path> filesIn(const fs::path &dir) {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The golden texts, by file name.
std::map<std::string, std::string> goldenTexts(const fs::path &source) {
    std::map<std::string, std::string> texts;

    const std::map<std::string, Reading> corpora = {
        {"car_node", ORLO_AS(NettyHttpCarDevData)},
        {"crowding_degree", ORLO_AS(NettyHttpCrowdingDegreeConfig)},
        {"device_config", ORLO_AS(NettyHttpDeviceConfig)},
        {"device_record", ORLO_AS(CarDevData)},
        {"empty", ORLO_AS(NettyHttpNull)},
        {"peak_valley", ORLO_AS(NettyHttpPeakValleyConfig)},
        {"token", ORLO_AS(NettyHttpToken)},
        {"topology", ORLO_AS(NettyHttpCarInfo)},
        {"train_record", ORLO_AS(NettyHttpTrainInfo)},
    };
    // One text per corpus folder, with the files in name order. The reference into the map stays
    // valid while later texts are added, which the references further down rely on too.
    for (const auto &[name, read] : corpora) {
        std::string &out = texts["corpus-" + name + ".txt"];
        for (const fs::path &file : filesIn(source / "fuzz" / "corpus" / name)) {
            read(file.filename().string(), fileText(file), out);
        }
    }

    // The property target's inputs are not replies but the choices it makes them from.
    std::string &props = texts["corpus-topology_props.txt"];
    for (const fs::path &file : filesIn(source / "fuzz" / "corpus" / "topology_props")) {
        // The order matters: g_made is set before the target runs and cleared before this vector
        // goes away. What the target prints is captured and thrown away. The replies are read only
        // afterwards, numbered from 0 within their input.
        std::vector<std::string> made;
        g_made = &made;
        const std::string bytes = fileText(file);
        printedBy([&] { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()); });
        g_made = nullptr;
        for (std::size_t r = 0; r < made.size(); ++r) {
            readDocument<NettyHttpCarInfo>("NettyHttpCarInfo", file.filename().string() + " reply " + std::to_string(r),
                                           made[r], props);
        }
    }

    const std::map<std::string, Reading> replies = {
        {"crowding-degree.json", ORLO_AS(NettyHttpCrowdingDegreeConfig)},
        {"device-config.json", ORLO_AS(NettyHttpDeviceConfig)},
        {"empty.json", ORLO_AS(NettyHttpNull)},
        {"peak-valley.json", ORLO_AS(NettyHttpPeakValleyConfig)},
        {"token.json", ORLO_AS(NettyHttpToken)},
        {"topology.json", ORLO_AS(NettyHttpCarInfo)},
        {"topology-changed.json", ORLO_AS(NettyHttpCarInfo)},
    };
    std::string &examples = texts["examples.txt"];
    for (const fs::path &file : filesIn(source / "examples" / "replies")) {
        // A sample reply without an entry in the table ends the program with status 2, so a newly
        // added sample cannot be passed over unnoticed.
        auto found = replies.find(file.filename().string());
        if (found == replies.end()) {
            std::fprintf(stderr, "no payload class for examples/replies/%s\n", file.filename().c_str());
            std::exit(2);
        }
        found->second("replies/" + file.filename().string(), fileText(file), examples);
    }
    ORLO_AS(NettyHttpPeakValleyConfig)
    ("peak-valley-reply.json", fileText(source / "examples" / "peak-valley-reply.json"), examples);

    // The replies the tests build, and the record texts they read (tests/data/golden/inputs).
    std::string &tests = texts["tests.txt"];
    ORLO_AS(NettyHttpCarInfo)("smallTreeJson", orlo::test::smallTreeJson(), tests);
    // Adds shapes to the small tree: a car with an empty device list, a name with UTF-8 bytes
    // outside ASCII, and a device given with -1.
    ORLO_AS(NettyHttpCarInfo)
    ("treeJson, a car without devices",
     orlo::test::treeJson(3, {{4, "Car \xe8\xbd\xa6", {}}, {5, "Car 5", {{6, "Door", 5}, {7, "Cab", -1}}}}), tests);
    const std::map<std::string, Reading> records = {
        {"crowding_degree.json", ORLO_AS(NettyHttpCrowdingDegreeConfig)},
        {"device_config.json", ORLO_AS(NettyHttpDeviceConfig)},
        {"peak_valley.json", ORLO_AS(NettyHttpPeakValleyConfig)},
        {"token.json", ORLO_AS(NettyHttpToken)},
    };
    for (const auto &[name, read] : records) {
        read("inputs/" + name, fileText(source / "tests" / "data" / "golden" / "inputs" / name), tests);
    }
    return texts;
}

} // namespace

// Outside the unnamed namespace, so that the property target can link to it.
void goldenReplyMade(const std::string &json) {
    if (g_made) {
        g_made->push_back(json);
    }
}

int main(int argc, char **argv) {
    // Four arguments count only with --write in front; otherwise exactly three are needed, and
    // anything else ends with status 64.
    const bool write = argc == 4 && std::string(argv[1]) == "--write";
    if (argc != 3 && !write) {
        std::fprintf(stderr, "usage: %s [--write] GOLDEN_DIR SOURCE_DIR\n", argv[0]);
        return 64;
    }
    const fs::path golden = argv[write ? 2 : 1];
    const fs::path source = argv[write ? 3 : 2];
    int differing = 0;
    for (const auto &[name, text] : goldenTexts(source)) {
        const fs::path path = golden / name;
        if (write) {
            std::ofstream(path, std::ios::binary) << text;
            std::fprintf(stderr, "wrote %s (%zu bytes)\n", path.c_str(), text.size());
            continue;
        }
        const std::string want = fs::exists(path) ? fileText(path) : std::string();
        if (want == text) {
            continue;
        }
        ++differing;
        // Ends at the first differing byte, or at the end of the shorter text if one is the
        // beginning of the other.
        std::size_t at = 0;
        while (at < want.size() && at < text.size() && want[at] == text[at]) {
            ++at;
        }
        const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
        const std::size_t start = text.rfind('\n', at ? at - 1 : 0);
        const std::size_t from = start == std::string::npos || at == 0 ? 0 : start + 1;
        // Without a further newline the count is huge and substr stops at the end of the text. It
        // throws if from lies past the end, hence the size checks below.
        auto lineAt = [from](const std::string &s) { return s.substr(from, s.find('\n', from) - from); };
        std::fprintf(stderr, "%s differs at line %zu\n  golden: %s\n  now:    %s\n", path.c_str(), line + 1,
                     from < want.size() ? lineAt(want).c_str() : "(end)",
                     from < text.size() ? lineAt(text).c_str() : "(end)");
    }
    if (!write && !differing) {
        std::printf("all golden reads match\n");
    }
    // Each differing text is reported once, and the loop goes on to the others. Writing returns 0.
    return differing ? 1 : 0;
}
