// Invariant: the bytes describe a topology reply in a JSON model of this file's own, written
// out with perturbations (members shuffled and repeated, near-miss names, escapes and
// surrogate pairs, values of other types, numbers at the 32- and 64-bit edges, failing
// nodes at any level). Read into a root, fresh or holding what earlier reads left, the
// reader gives exactly what the reading rules give on the model: the same result; the same
// value in every field of the root, its cars, their devices and all their records, fields
// that no step reads included; the failure's path and reason (both empty after true); and
// "CarBasicData解析失败" and a newline on standard output once when a device failed, nothing
// otherwise. The rules are written here from the reading rules themselves, not from the
// reader's source.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "Printed.h"

#include "NettyHttpCarInfo.h"
#include "ReadError.h"

// A build that keeps the replies made (the golden reads) names a function to hand each to.
#ifdef ORLO_FUZZ_REPLY_SINK
void ORLO_FUZZ_REPLY_SINK(const std::string &json);
#endif

namespace {

// ---------------------------------------------------------------------------------------
// Input bytes. Exhausted input reads as zeros, and zero always picks the plain choice, so a
// short input still makes a whole, valid tree.
class Bytes {
public:
    Bytes(const uint8_t *data, std::size_t size) : _p(data), _n(size) {}
    uint8_t byte() {
        if (!_n) {
            return 0;
        }
        --_n;
        return *_p++;
    }
    // Takes one byte modulo k, so k must not be zero, and a choice among more than 256 could never
    // reach the upper ones. Exhausted input gives 0, which is why the first case of each switch
    // matters for short inputs.
    unsigned below(unsigned k) { return byte() % k; }
    // True with a probability of rate/256; false whenever the input is exhausted.
    bool chance(unsigned rate) { return _n && byte() >= 256 - rate; }
    // Reads the most significant byte first, one per pass, so the order is fixed on every machine.
    // 01 02 03 04 gives 0x01020304; if the input ends after 01, the result is 0x01000000.
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = v << 8 | byte();
        }
        return v;
    }

private:
    const uint8_t *_p;
    std::size_t _n;
};

// Choices of spelling that do not change what the text means: escapes and white space.
class Rng {
public:
    // The seed may be any value, zero included, because next() adds its step before it mixes.
    explicit Rng(uint64_t seed) : _s(seed) {}
    // This is the SplitMix64 generator: the state moves on by a fixed odd step and the output is a
    // mix of it. It uses only 64-bit unsigned arithmetic, which wraps, so one seed gives the same
    // spelling on every platform.
    uint64_t next() {
        uint64_t z = (_s += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned k) { return static_cast<unsigned>(next() % k); }
    // Unlike Bytes::chance this source never runs dry, so a rate of 256 or more would be true for
    // good, and a loop on it would not end.
    bool chance(unsigned rate) { return below(256) < rate; }

private:
    uint64_t _s;
};

// ---------------------------------------------------------------------------------------
// The JSON model. Texts are code points; a number keeps the literal it is written as and
// what that literal is by the integer test.
struct J {
    enum Type { Null, False, True, Number, String, Array, Object } type = Null;
    enum Num { Int32, Wide, Fraction, Huge } num = Int32; // Wide: an integer in 64 bits, not in 32
    // Holds the number only when num is Int32. The other classes leave it at 0, and the reading
    // rules never look at it for them.
    int32_t value = 0;
    // Written out unchanged by Writer, so that spellings such as "-0" or "5e0" reach the parser
    // exactly as chosen.
    std::string literal;
    // May contain U+0000, but text() never puts a surrogate here, which utf8() relies on.
    std::u32string text;
    std::vector<J> elements;
    // A list of pairs and not a map: order and repeated names must survive, because the first
    // member of a name is the one that counts.
    std::vector<std::pair<std::u32string, J>> members;
};

// Encodes by size class and does not check its input; a surrogate would come out as invalid UTF-8.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC.
std::string utf8(const std::u32string &cps) {
    std::string out;
    for (char32_t c : cps) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u32string ascii(const char *name) {
    std::u32string out;
    for (; *name; ++name) {
        // Goes through unsigned char so that a byte above 0x7F would not be sign-extended into a
        // huge code point where char is signed.
        out += static_cast<char32_t>(static_cast<unsigned char>(*name));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Writing the model as JSON text.
class Writer {
public:
    // Both rates are out of 256 and must stay below it, or space() would loop forever. The
    // generator is kept by reference and must outlive the writer.
    Writer(Rng &rng, unsigned escapeRate, unsigned spaceRate) : _rng(rng), _escape(escapeRate), _space(spaceRate) {}

    // Clears the buffer first, so one writer serves several replies. The random state is not
    // reset, so each reply gets spellings of its own. The final space() may put blanks after the
    // root value, which JSON allows.
    std::string text(const J &v) {
        _out.clear();
        value(v);
        space();
        return _out;
    }

private:
    void space() {
        static const char blanks[] = {' ', '\n', '\t', '\r'};
        // Draws again after each blank, so runs of any length can occur. A rate of 0 writes none.
        while (_rng.chance(_space)) {
            _out += blanks[_rng.below(4)];
        }
    }

    void hex4(unsigned u) {
        static const char lower[] = "0123456789abcdef";
        static const char upper[] = "0123456789ABCDEF";
        const char *digits = _rng.below(2) ? upper : lower;
        _out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            _out += digits[u >> shift & 0xF];
        }
    }

    void string(const std::u32string &cps) {
        _out += '"';
        for (char32_t c : cps) {
            // Stays null for a character that has no two-character escape in JSON. Such a
            // character can only be written raw or in hex.
            const char *brief = nullptr;
            switch (c) {
            case '"':
                brief = "\\\"";
                break;
            case '\\':
                brief = "\\\\";
                break;
            // The slash has a short escape but does not need one, so it is missing from mustEscape
            // and may appear bare.
            case '/':
                brief = "\\/";
                break;
            case '\b':
                brief = "\\b";
                break;
            case '\f':
                brief = "\\f";
                break;
            case '\n':
                brief = "\\n";
                break;
            case '\r':
                brief = "\\r";
                break;
            case '\t':
                brief = "\\t";
                break;
            default:
                break;
            }
            // These are the characters JSON forbids raw inside a string. U+0000 is among them, so
            // the text never holds a real zero byte.
            const bool mustEscape = c < 0x20 || c == '"' || c == '\\';
            // The rate is drawn only for characters that may stay raw. For the others an escape is
            // certain and only its form is left to chance.
            if (!mustEscape && !_rng.chance(_escape)) {
                _out += utf8(std::u32string(1, c));
            } else if (brief && _rng.below(2)) {
                _out += brief;
            } else if (c < 0x10000) {
                hex4(static_cast<unsigned>(c));
            } else {
                // Beyond 16 bits JSON needs a surrogate pair. For U+1F600, u is 0xF600: its upper
                // ten bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
                const unsigned u = static_cast<unsigned>(c) - 0x10000;
                hex4(0xD800 | u >> 10);
                hex4(0xDC00 | (u & 0x3FF));
            }
        }
        _out += '"';
    }

    // Recurses once per nesting level. That is harmless here because the schemas nest to a fixed
    // depth and any() stops at the depth it is given.
    void value(const J &v) {
        space();
        switch (v.type) {
        case J::Null:
            _out += "null";
            break;
        case J::False:
            _out += "false";
            break;
        case J::True:
            _out += "true";
            break;
        case J::Number:
            _out += v.literal;
            break;
        case J::String:
            string(v.text);
            break;
        case J::Array:
            _out += '[';
            for (std::size_t i = 0; i < v.elements.size(); ++i) {
                if (i) {
                    space();
                    _out += ',';
                }
                value(v.elements[i]);
            }
            space();
            _out += ']';
            break;
        case J::Object:
            _out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) {
                    space();
                    _out += ',';
                }
                space();
                string(v.members[i].first);
                space();
                _out += ':';
                value(v.members[i].second);
            }
            space();
            _out += '}';
            break;
        }
    }

    Rng &_rng;
    unsigned _escape;
    unsigned _space;
    std::string _out;
};

// ---------------------------------------------------------------------------------------
// The model of the objects: every field by name, read or not, and the child nodes.
struct MNode {
    // Fields are kept in the order snapshot() lists them. difference() compares by position, so
    // the two sides must come from the same snapshot overload.
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, int32_t>> ints;
    std::vector<std::pair<std::string, MNode>> records;
    // Filled only for the root and its cars; a device has a text field called "children" instead,
    // kept in texts.
    std::vector<MNode> children;

    // A linear search by name. An unknown name means that the step tables and the snapshots
    // disagree, which no input can cause, so it aborts rather than adding a field that nothing
    // would compare.
    template <typename T>
    static T &field(std::vector<std::pair<std::string, T>> &fields, const char *name) {
        for (auto &f : fields) {
            if (f.first == name) {
                return f.second;
            }
        }
        std::fprintf(stderr, "model has no field %s\n", name);
        std::abort();
    }
    std::string &text(const char *name) { return field(texts, name); }
    int32_t &integer(const char *name) { return field(ints, name); }
    MNode &record(const char *name) { return field(records, name); }
};

// Takes the name and the value from the same token, so a field's name in the model cannot drift
// from the member it was copied from. Both macros expect the object to be called o.
#define ORLO_TEXT(f)                                                                                                   \
    { #f, o.f }
#define ORLO_INT(f)                                                                                                    \
    { #f, o.f }

// Copies the fields no step reads as well, so that a read which touches one of them shows up as a
// difference. A field left out of a snapshot is not compared at all.
MNode snapshot(const NettyHttpTrainInfo &o) {
    MNode n;
    n.texts = {ORLO_TEXT(addTime),   ORLO_TEXT(updateTime), ORLO_TEXT(attr1),         ORLO_TEXT(attr2),
               ORLO_TEXT(attr3),     ORLO_TEXT(carName),    ORLO_TEXT(parentCarCode), ORLO_TEXT(carCode),
               ORLO_TEXT(carImgUrl), ORLO_TEXT(orderNo),    ORLO_TEXT(remark)};
    n.ints = {ORLO_INT(createBy), ORLO_INT(updateBy), ORLO_INT(enableFlag),
              ORLO_INT(appId),    ORLO_INT(carId),    ORLO_INT(carType)};
    return n;
}

MNode snapshot(const CarDevData &o) {
    MNode n;
    n.texts = {ORLO_TEXT(addTime),
               ORLO_TEXT(updateTime),
               ORLO_TEXT(attr1),
               ORLO_TEXT(attr2),
               ORLO_TEXT(attr3),
               ORLO_TEXT(parentDvId),
               ORLO_TEXT(linkDvId),
               ORLO_TEXT(deviceUuid),
               ORLO_TEXT(deviceNum),
               ORLO_TEXT(birdDeviceCode),
               ORLO_TEXT(deviceName),
               ORLO_TEXT(deviceUserName),
               ORLO_TEXT(devicePassWord),
               ORLO_TEXT(localIp),
               ORLO_TEXT(deviceMac),
               ORLO_TEXT(stream),
               ORLO_TEXT(place),
               ORLO_TEXT(longitude),
               ORLO_TEXT(latitude),
               ORLO_TEXT(coX),
               ORLO_TEXT(coY),
               ORLO_TEXT(coZ),
               ORLO_TEXT(uploadId),
               ORLO_TEXT(imgUrl),
               ORLO_TEXT(remark),
               ORLO_TEXT(orderNo)};
    n.ints = {ORLO_INT(createBy),      ORLO_INT(updateBy), ORLO_INT(enableFlag),        ORLO_INT(appId),
              ORLO_INT(dvId),          ORLO_INT(carId),    ORLO_INT(carriageId),        ORLO_INT(deviceType),
              ORLO_INT(deviceSubType), ORLO_INT(port),     ORLO_INT(deviceControlType), ORLO_INT(deviceSource)};
    return n;
}

// Here child and children are plain texts, so a device is a leaf of the model. The overload for
// attr is found by its type and must be declared above this function.
MNode snapshot(const CarBasicData &o) {
    MNode n;
    n.texts = {ORLO_TEXT(id), ORLO_TEXT(pid), ORLO_TEXT(label), ORLO_TEXT(child), ORLO_TEXT(children)};
    n.ints = {ORLO_INT(attr1)};
    n.records = {{"attr", snapshot(o.attr)}};
    return n;
}

MNode snapshot(const NettyHttpCarDevData &o) {
    MNode n;
    n.texts = {ORLO_TEXT(id), ORLO_TEXT(pid), ORLO_TEXT(label), ORLO_TEXT(attr1), ORLO_TEXT(child)};
    n.records = {{"attr", snapshot(o.attr)}};
    // Copies the devices in order, since difference() pairs them by index and a failure's path
    // names them by index.
    for (const CarBasicData &device : o.children) {
        n.children.push_back(snapshot(device));
    }
    return n;
}

// Copies the whole tree by value through the overloads above, so later reads into the root do not
// alter a snapshot already taken.
MNode snapshot(const NettyHttpCarInfo &o) {
    MNode n;
    n.texts = {ORLO_TEXT(id), ORLO_TEXT(pid), ORLO_TEXT(label), ORLO_TEXT(attr1), ORLO_TEXT(child)};
    n.records = {{"attr", snapshot(o.attr)}};
    for (const NettyHttpCarDevData &car : o.children) {
        n.children.push_back(snapshot(car));
    }
    return n;
}

#undef ORLO_TEXT
#undef ORLO_INT

using orlo::test::shownBytes;

// The first difference between what the model expects and what the reader holds, "" if none.
std::string difference(const MNode &want, const MNode &got, const std::string &path) {
    // The root has an empty path, so names there stand alone, while deeper ones join up as in
    // "children[0].attr.carId".
    auto at = [&](const std::string &name) { return path.empty() ? name : path + "." + name; };
    // Walks by position without checking the sizes of texts, ints and records, which are equal
    // because both nodes started as snapshots of the same type.
    for (std::size_t i = 0; i < want.texts.size(); ++i) {
        if (want.texts[i].second != got.texts[i].second) {
            return at(want.texts[i].first) + ": want " + shownBytes(want.texts[i].second) + ", got " +
                   shownBytes(got.texts[i].second);
        }
    }
    for (std::size_t i = 0; i < want.ints.size(); ++i) {
        if (want.ints[i].second != got.ints[i].second) {
            return at(want.ints[i].first) + ": want " + std::to_string(want.ints[i].second) + ", got " +
                   std::to_string(got.ints[i].second);
        }
    }
    for (std::size_t i = 0; i < want.records.size(); ++i) {
        std::string d = difference(want.records[i].second, got.records[i].second, at(want.records[i].first));
        if (!d.empty()) {
            return d;
        }
    }
    // Child counts do depend on the input, so they are compared before the loop below indexes both
    // lists.
    if (want.children.size() != got.children.size()) {
        return at("children") + ": want " + std::to_string(want.children.size()) + " nodes, got " +
               std::to_string(got.children.size());
    }
    for (std::size_t i = 0; i < want.children.size(); ++i) {
        std::string d = difference(want.children[i], got.children[i], at("children[" + std::to_string(i) + "]"));
        if (!d.empty()) {
            return d;
        }
    }
    return "";
}

// ---------------------------------------------------------------------------------------
// The reading rules.
enum class Kind { Text, Int, Record, LenientText, LenientInt, Children };

// Declared ahead because a step points to a schema and a schema holds steps.
struct Schema;

// One member the reader looks for. A missing member fails the read for every kind, the lenient
// ones included. A wrong type fails it too, except for lenient kinds, which leave the field as it
// was, and for a child array without notArrayFails.
struct Step {
    const char *name;
    Kind kind;
    // Needed for Record and Children, which follow it without a test, and null for the rest. It
    // points at a member of Schemas and does not own it.
    const Schema *nested = nullptr;
    bool notArrayFails = false;        // child array: a value that is not an array fails the read
    bool lineOnElementFailure = false; // child array: a failing element prints the line
};

struct Schema {
    // The order is part of the rules: reading stops at the first failing step, so it decides which
    // failure is reported and which fields have already changed by then.
    std::vector<Step> steps;
    std::vector<const char *> unread; // member names that no step reads
    // The state of a newly built object. Each child node starts as a copy of it, so fields that
    // are not read are expected to keep their defaults.
    MNode fresh;
};

// Filled in where a read fails, then extended with outer names on the way up. A path left empty on
// a failure means the root value itself was not an object.
struct Failure {
    std::string path;
    std::string reason;
    std::string otherReason; // an equally right wording of the reason, "" if none
};

// How a failure names the kind of the value found. An integer literal beyond 64 bits may be
// told as either: the JSON library holds it as a floating-point number.
std::pair<std::string, std::string> kindOf(const J &v) {
    switch (v.type) {
    case J::Null:
        return {"null", ""};
    case J::False:
    case J::True:
        return {"a boolean", ""};
    case J::String:
        return {"a string", ""};
    case J::Array:
        return {"an array", ""};
    case J::Object:
        return {"an object", ""};
    case J::Number:
        break;
    }
    // Goes by how the literal is written and not by its value, so "5.0" counts as a number with a
    // fraction although it equals 5.
    switch (v.num) {
    case J::Int32:
        return {"a 32-bit integer", ""};
    case J::Wide:
        return {"an integer outside the 32-bit range", ""};
    case J::Fraction:
        return {"a number with a fraction or an exponent", ""};
    case J::Huge:
        break;
    }
    return {"an integer outside the 32-bit range", "a number with a fraction or an exponent"};
}

// Returns false so that callers can record the failure and leave in one statement. A null name
// stands for the object being read: the path stays empty and the caller one level up supplies it.
bool wrongType(Failure &f, const char *name, const char *expected, const J &found) {
    auto [kind, other] = kindOf(found);
    f.path = name ? name : "";
    f.reason = std::string("expected ") + expected + ", found " + kind;
    f.otherReason = other.empty() ? "" : std::string("expected ") + expected + ", found " + other;
    return false;
}

bool missing(Failure &f, const char *name) {
    f = {name, "missing", ""};
    return false;
}

// Puts the outer name in front while the recursion unwinds: "carId" becomes "attr.carId" and then
// "children[1].attr.carId". An element that is no object has an empty path, which becomes
// "children[1]" with no dot.
void enclose(Failure &f, const std::string &segment) { f.path = f.path.empty() ? segment : segment + "." + f.path; }

bool isInt32(const J &v) { return v.type == J::Number && v.num == J::Int32; }

// The expected text ends at the first U+0000: "ab", NUL, "cd" gives "ab", and a leading NUL gives
// "". Without one, find() returns npos and the whole text is kept. Cutting the encoded bytes is
// sound because UTF-8 uses a zero byte for U+0000 alone.
std::string beforeNul(const std::u32string &cps) {
    std::string bytes = utf8(cps);
    return bytes.substr(0, bytes.find('\0'));
}

// Names compare as UTF-8 bytes. Step names are ASCII, so code point by code point is the same
// test: any other code point is more than one byte.
bool sameName(const std::u32string &cps, const char *name) {
    // Tests the length before each index and again at the end, so a prefix does not match and
    // neither does "id" followed by a NUL. Names are not cut at a NUL as values are.
    std::size_t i = 0;
    for (; name[i]; ++i) {
        if (i == cps.size() || cps[i] != static_cast<unsigned char>(name[i])) {
            return false;
        }
    }
    return i == cps.size();
}

// The first match in document order wins and later duplicates are ignored, whatever their type.
// Null means the member is absent, while a JSON null is returned as a value.
const J *member(const J &object, const char *name) {
    for (const auto &m : object.members) {
        if (sameName(m.first, name)) {
            return &m.second;
        }
    }
    return nullptr;
}

// Applies the steps in order and changes node in place. After a failure node keeps everything
// earlier steps wrote, and the caller compares that half-read state too. f is written only on
// failure, and lines is added to, never reset.
bool modelRead(const Schema &schema, const J &object, MNode &node, Failure &f, int &lines) {
    if (object.type != J::Object) {
        return wrongType(f, nullptr, "an object", object);
    }
    for (const Step &step : schema.steps) {
        const J *v = member(object, step.name);
        if (!v) {
            return missing(f, step.name);
        }
        switch (step.kind) {
        case Kind::Text:
            if (v->type != J::String) {
                return wrongType(f, step.name, "a string", *v);
            }
            node.text(step.name) = beforeNul(v->text);
            break;
        case Kind::Int:
            if (!isInt32(*v)) {
                return wrongType(f, step.name, "a 32-bit integer", *v);
            }
            node.integer(step.name) = v->value;
            break;
        case Kind::LenientText:
            // Any other type passes without a failure and without clearing the field, so the
            // previous value is expected to remain.
            if (v->type == J::String) {
                node.text(step.name) = beforeNul(v->text);
            }
            break;
        case Kind::LenientInt:
            if (isInt32(*v)) {
                node.integer(step.name) = v->value;
            }
            break;
        case Kind::Record:
            if (v->type != J::Object) {
                return wrongType(f, step.name, "an object", *v);
            }
            // The record is read into the existing one and not into a fresh copy. On a reused
            // root, a failure halfway leaves new values in the fields already read and old ones in
            // the rest.
            if (!modelRead(*step.nested, *v, node.record(step.name), f, lines)) {
                enclose(f, step.name);
                return false;
            }
            break;
        case Kind::Children:
            // For a car, a value that is not an array ends the read with success and no devices;
            // for the root it is a failure. The early return skips nothing, because children is
            // the last step in both tables.
            if (v->type != J::Array) {
                if (step.notArrayFails) {
                    return wrongType(f, step.name, "an array", *v);
                }
                return true;
            }
            for (std::size_t i = 0; i < v->elements.size(); ++i) {
                // Each element is read into a copy of the default node, so nothing carries over
                // from one sibling to the next.
                MNode child = step.nested->fresh;
                // A failing element is not added, but the ones before it stay. When a device
                // fails, its car fails with it and is not added to the root either, so the devices
                // already read into that car are lost as well.
                if (!modelRead(*step.nested, v->elements[i], child, f, lines)) {
                    enclose(f, std::string(step.name) + "[" + std::to_string(i) + "]");
                    if (step.lineOnElementFailure) {
                        // Counted at the device array only, since the root's step has the flag
                        // off. The first failure ends the whole read, so one reply gives at most
                        // one line.
                        ++lines;
                    }
                    return false;
                }
                // Adds to what the node already holds, as nothing empties the list first. A reused
                // root that reads two good replies of one car each must end with two cars.
                node.children.push_back(std::move(child));
            }
            break;
        }
    }
    return true;
}

// Steps hold the addresses of the schemas beside them, so an instance must not be copied or moved:
// the copy's steps would still point into the old one.
struct Schemas {
    Schema train, deviceRecord, device, car, root;

    Schemas() {
        // Used for the attr record of both the root and the cars. The order of this table must
        // match the order of the reads, or the expected failure differs when two members are bad.
        train.steps = {{"addTime", Kind::Text}, {"updateTime", Kind::Text}, {"createBy", Kind::Int},
                       {"updateBy", Kind::Int}, {"enableFlag", Kind::Int},  {"appId", Kind::Int},
                       {"carId", Kind::Int},    {"carType", Kind::Int},     {"carName", Kind::Text},
                       {"carCode", Kind::Text}};
        // Feeds Generator::node, which sometimes adds members of these names with arbitrary
        // values. The fields must still hold their earlier contents afterwards.
        train.unread = {"attr1", "attr2", "attr3", "parentCarCode", "carImgUrl", "orderNo", "remark"};
        train.fresh = snapshot(NettyHttpTrainInfo{});

        // Strict steps come first, then a lenient run from deviceUuid to port, then strict ones
        // again from stream. A bad port is therefore passed over, while a bad coX after it still
        // fails the device.
        deviceRecord.steps = {{"addTime", Kind::Text},
                              {"updateTime", Kind::Text},
                              {"createBy", Kind::Int},
                              {"updateBy", Kind::Int},
                              {"enableFlag", Kind::Int},
                              {"appId", Kind::Int},
                              {"dvId", Kind::Int},
                              {"carId", Kind::Int},
                              {"carriageId", Kind::Int},
                              {"deviceType", Kind::Int},
                              {"deviceSubType", Kind::Int},
                              {"deviceUuid", Kind::LenientText},
                              {"deviceNum", Kind::LenientText},
                              {"birdDeviceCode", Kind::LenientText},
                              {"deviceName", Kind::LenientText},
                              {"deviceUserName", Kind::LenientText},
                              {"devicePassWord", Kind::LenientText},
                              {"localIp", Kind::LenientText},
                              {"port", Kind::LenientInt},
                              {"stream", Kind::Text},
                              {"coX", Kind::Text},
                              {"coY", Kind::Text},
                              {"coZ", Kind::Text}};
        deviceRecord.unread = {"attr1",        "attr2",     "attr3",  "parentDvId", "linkDvId", "deviceControlType",
                               "deviceSource", "deviceMac", "place",  "longitude",  "latitude", "uploadId",
                               "imgUrl",       "remark",    "orderNo"};
        deviceRecord.fresh = snapshot(CarDevData{});

        // attr1 is a strict integer here, while in the cars and the root it is a text that no step
        // reads. It comes after attr, so a bad record is reported before a bad attr1.
        device.steps = {{"id", Kind::Text},
                        {"pid", Kind::Text},
                        {"label", Kind::Text},
                        {"attr", Kind::Record, &deviceRecord},
                        {"attr1", Kind::Int}};
        device.unread = {"child", "children"};
        device.fresh = snapshot(CarBasicData{});

        // The two flags say that a children value which is not an array is accepted, and that a
        // failing device prints the line.
        car.steps = {{"id", Kind::Text},
                     {"pid", Kind::Text},
                     {"label", Kind::Text},
                     {"attr", Kind::Record, &train},
                     {"children", Kind::Children, &device, false, true}};
        car.unread = {"attr1", "child"};
        car.fresh = snapshot(NettyHttpCarDevData{});

        // The root has no step for pid, unlike cars and devices, so a reply without it is still
        // good. Its flags are the reverse of the car's: children must be an array, and a failing
        // car adds no line of its own.
        root.steps = {{"id", Kind::Text},
                      {"label", Kind::Text},
                      {"attr", Kind::Record, &train},
                      {"children", Kind::Children, &car, true, false}};
        root.unread = {"pid", "attr1", "child"};
        root.fresh = snapshot(NettyHttpCarInfo{});
    }
};

// ---------------------------------------------------------------------------------------
// Making a reply from the input.
struct Rates {
    // Like the three below it, a rate out of 256, tested once per member or element.
    unsigned fault;     // a member missing, of a wrong kind or renamed; an element not an object
    unsigned duplicate; // more members of the same name
    unsigned nearMiss;  // a member whose name misses a step's name by one byte, a case or a NUL
    unsigned unread;    // members that no step reads
    bool shuffle;
};

// What a reply contains is drawn from the input bytes. The seeded generator decides only the order
// of members here. This keeps the content under the fuzzer's direct control.
class Generator {
public:
    // Keeps references to all three arguments, so they must outlive the generator.
    Generator(Bytes &in, Rng &rng, const Rates &rates) : _in(in), _rng(rng), _rates(rates) {}

    // Builds an object for the schema, recursing through right(). With all rates at 0 each step
    // gets one member of the right type, and the whole reply reads as true.
    J node(const Schema &schema) {
        J object;
        object.type = J::Object;
        for (const Step &step : schema.steps) {
            const std::u32string name = ascii(step.name);
            if (_in.chance(_rates.fault)) {
                switch (_in.below(3)) {
                case 0: // missing
                    break;
                case 1:
                    object.members.emplace_back(name, wrongFor(step.kind));
                    break;
                default:
                    // The right value under a wrong name: the reader must report the member as
                    // missing, unless a duplicate added below supplies it.
                    misnamed(object, name, step);
                    break;
                }
            } else {
                object.members.emplace_back(name, right(step));
            }
            // Also runs after a fault, so a member dropped above can come back here, and a bad
            // duplicate can become the first one after the shuffle. The loop ends at the latest
            // when the input runs out, as chance() is then false.
            while (_in.chance(_rates.duplicate)) {
                object.members.emplace_back(name, _in.below(2) ? right(step) : any(1));
            }
            if (_in.chance(_rates.nearMiss)) {
                misnamed(object, name, step);
            }
        }
        for (const char *name : schema.unread) {
            if (_in.chance(_rates.unread)) {
                object.members.emplace_back(ascii(name), any(1));
            }
        }
        // A Fisher-Yates shuffle of the model itself, done before it is written out. modelRead and
        // the reader therefore see the same order and agree on which duplicate comes first.
        if (_rates.shuffle) {
            for (std::size_t i = object.members.size(); i > 1; --i) {
                std::swap(object.members[i - 1], object.members[_rng.below(static_cast<unsigned>(i))]);
            }
        }
        return object;
    }

    // The value is drawn before the name, in two statements: the order in which a call's
    // arguments are evaluated differs between compilers and machines, and the same input
    // must make the same reply everywhere.
    void misnamed(J &object, const std::u32string &name, const Step &step) {
        J value = right(step);
        std::u32string miss = nearMiss(name);
        object.members.emplace_back(std::move(miss), std::move(value));
    }

    // Any kind of value, nested at most depth levels: at depth 0 the choice is cut to 7, which
    // leaves out arrays and objects. any(1) can thus hold scalars only.
    J any(int depth) {
        switch (_in.below(depth > 0 ? 9 : 7)) {
        case 0:
            return plain(J::Null);
        case 1:
            return plain(J::False);
        case 2:
            return plain(J::True);
        case 3:
            return int32();
        case 4:
            // number() counts its classes from 1, hence the shift from 0..2 to 1..3.
            return number(_in.below(3) + 1);
        case 5:
            return string();
        case 6:
            // The same as case 3, so 32-bit integers come up twice as often as each other kind.
            return int32();
        case 7: {
            J array = plain(J::Array);
            for (unsigned n = _in.below(3); n; --n) {
                array.elements.push_back(any(depth - 1));
            }
            return array;
        }
        default: {
            J object = plain(J::Object);
            for (unsigned n = _in.below(3); n; --n) {
                J value = any(depth - 1); // before the name, as in misnamed()
                // The name may be empty or repeat an earlier one; both are legal JSON.
                std::u32string name = text();
                object.members.emplace_back(std::move(name), std::move(value));
            }
            return object;
        }
        }
    }

private:
    static J plain(J::Type type) {
        J v;
        v.type = type;
        return v;
    }

    // Makes a value that passes the type test of the step itself. A record or an array made here
    // may still contain faults deeper down, since node() draws them again at each level.
    J right(const Step &step) {
        switch (step.kind) {
        case Kind::Text:
        case Kind::LenientText:
            return string();
        case Kind::Int:
        case Kind::LenientInt:
            return int32();
        case Kind::Record:
            return node(*step.nested);
        case Kind::Children:
            break;
        }
        J array = plain(J::Array);
        // Zero picks one element, so that a plain input still reaches the devices.
        for (unsigned n = (_in.byte() + 1u) % 4; n; --n) {
            // A fault swaps the whole element for something that is no object, which must fail
            // with the bare path "children[i]".
            array.elements.push_back(_in.chance(_rates.fault) ? notAnObject() : node(*step.nested));
        }
        return array;
    }

    // An object drawn by chance is replaced with an empty array, so the result is certain to be
    // refused.
    J notAnObject() {
        J v = any(1);
        return v.type == J::Object ? plain(J::Array) : v;
    }

    // A value that the step's type test refuses (for a lenient step: one it passes over).
    J wrongFor(Kind kind) {
        // Integers are refused mostly at the edges of the integer test: the numbers first.
        J v = (kind == Kind::Int || kind == Kind::LenientInt) && _in.below(2) ? number(_in.below(3) + 1) : any(1);
        // The random value may happen to be of the wanted kind, so it is put through the same test
        // modelRead applies.
        const bool passes = ((kind == Kind::Text || kind == Kind::LenientText) && v.type == J::String) ||
                            ((kind == Kind::Int || kind == Kind::LenientInt) && isInt32(v)) ||
                            (kind == Kind::Record && v.type == J::Object) ||
                            (kind == Kind::Children && v.type == J::Array);
        if (!passes) {
            return v;
        }
        // Null is refused by the text steps, and a string by the integer, record and array steps,
        // so either fallback is certain to be wrong for its kind.
        return kind == Kind::Text || kind == Kind::LenientText ? plain(J::Null) : string();
    }

    J int32() {
        // The smallest value is spelled as a difference because 2147483648 does not fit in an int,
        // so its negation would not have type int.
        static const int32_t edges[] = {0, 1, -1, 2147483647, -2147483647 - 1, 2147483646, -2147483647, 554, 7};
        J v = plain(J::Number);
        // Nine of the twelve picks take a listed value, and the other three spend four more input
        // bytes on an arbitrary one.
        const unsigned pick = _in.below(12);
        if (pick < 9) {
            v.value = edges[pick];
        } else {
            v.value = static_cast<int32_t>(_in.u32());
        }
        // "-0" has neither a fraction nor an exponent, so it still counts as an integer and must
        // read as 0, whereas "-0.0" in the list below must be refused.
        v.literal = pick == 0 && _in.chance(128) ? "-0" : std::to_string(v.value);
        return v;
    }

    // 1: an integer in 64 bits but not in 32, 2: a fraction or an exponent, 3: beyond 64 bits.
    J number(unsigned which) {
        // The first two lie just past either end of the 32-bit range. The list also holds values
        // above the signed 64-bit maximum, up to 18446744073709551615, which still fit an unsigned
        // 64-bit integer.
        static const char *const wide[] = {"2147483648",          "-2147483649",          "4294967295",
                                           "4294967296",          "9223372036854775807",  "-9223372036854775808",
                                           "9223372036854775808", "18446744073709551615", "-4294967296"};
        // Many of these equal a whole number that would fit in 32 bits, such as "5.0" and "1E2".
        // They are refused all the same, because a point or an exponent makes the parser hold them
        // as floating point.
        static const char *const fraction[] = {"5.0",
                                               "5e0",
                                               "1E2",
                                               "-0.0",
                                               "2147483647.0",
                                               "-2147483648e0",
                                               "1.5",
                                               "0e0",
                                               "1E+2",
                                               "2147483648e-1",
                                               "7.00000000000000000000001",
                                               "1e-2"};
        // The first two are one step beyond the largest unsigned and the smallest signed 64-bit
        // integers.
        static const char *const huge[] = {"18446744073709551616", "-9223372036854775809", "100000000000000000000000",
                                           "-18446744073709551616"};
        J v = plain(J::Number);
        if (which == 1) {
            v.num = J::Wide;
            v.literal = wide[_in.below(sizeof wide / sizeof *wide)];
        } else if (which == 2) {
            v.num = J::Fraction;
            v.literal = fraction[_in.below(sizeof fraction / sizeof *fraction)];
        } else {
            v.num = J::Huge;
            v.literal = huge[_in.below(sizeof huge / sizeof *huge)];
        }
        return v;
    }

    // Up to six code points, each costing two input bytes. The first byte picks the range, so
    // every UTF-8 length, control characters and NUL all occur. Exhausted input gives an empty
    // text.
    std::u32string text() {
        std::u32string cps;
        for (unsigned n = _in.below(7); n; --n) {
            const uint8_t c = _in.byte();
            // Read even where it is not used, so that each code point takes two bytes and changing
            // one does not shift the meaning of those after it.
            const uint8_t low = _in.byte();
            if (c < 0x60) {
                cps += static_cast<char32_t>(0x20 + c); // printable ASCII, '"' and '\\' included
            } else if (c < 0x70) {
                cps += static_cast<char32_t>(1 + low % 0x1F); // control characters
            } else if (c < 0x78) {
                cps += U'\0';
            } else if (c < 0xA0) {
                // Covers exactly the two-byte range: c = 0x78 with low = 0 gives 0x80, and c =
                // 0x9F with low = 0x2F gives 0x80 + 39 * 48 + 47 = 0x7FF.
                cps += static_cast<char32_t>(0x80 + (c - 0x78) * 0x30 + low % 0x30);
            } else if (c < 0xE0) {
                // The largest result is 0x800 + 63 * 0x3E0 + 765 = 0xFF1D, so this stays within
                // three UTF-8 bytes.
                char32_t bmp = static_cast<char32_t>(0x800 + (c - 0xA0) * 0x3E0 + low * 3);
                // Values that fall among the surrogates move up by the size of that block: 0xD800
                // becomes 0xE000.
                cps += bmp >= 0xD800 && bmp < 0xE000 ? bmp + 0x800 : bmp; // no lone surrogates
            } else {
                // The largest result is 0x10000 + 31 * 0x7F80 + 255 * 0x80 = 0x10F000, below the
                // Unicode limit of 0x10FFFF.
                cps += static_cast<char32_t>(0x10000 + (c - 0xE0) * 0x7F80 + low * 0x80);
            }
        }
        return cps;
    }

    J string() {
        J v = plain(J::String);
        v.text = text();
        return v;
    }

    // The result always differs from name, but it can equal another step's name. That does no
    // harm, because the expected outcome is worked out from the finished members.
    std::u32string nearMiss(const std::u32string &name) {
        // Holds 63 letters, digits and the underscore. The draws below use 63, which keeps the
        // closing NUL of the literal out of reach.
        static const char32_t letters[] = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
        std::u32string out = name;
        // Needs a name that is not empty, since below(0) would divide by zero.
        const std::size_t at = _in.below(static_cast<unsigned>(name.size()));
        switch (_in.below(6)) {
        case 0: { // one byte changed
            char32_t c = letters[_in.below(63)];
            // If the drawn letter is the one already there, '~' takes its place, so the byte
            // really changes.
            out[at] = c == name[at] ? U'~' : c;
            break;
        }
        case 1: // one letter's case
            // "carId" at index 3 becomes "carid". A character with no case is replaced instead:
            // "attr1" at index 4 becomes "attr-".
            out[at] = out[at] >= 'a' && out[at] <= 'z'   ? out[at] - 32
                      : out[at] >= 'A' && out[at] <= 'Z' ? out[at] + 32
                                                         : U'-';
            break;
        case 2:
            // The NUL goes before the chosen character, so "id" becomes NUL "id" or "i" NUL "d".
            // The trailing NUL of the next case matches the plain name if a comparison stops at
            // the first NUL.
            out.insert(at, 1, U'\0');
            break;
        case 3:
            out += U'\0';
            break;
        case 4:
            // Turns "attr1" into "attr", which is a real step of a device, so the member may act
            // as a duplicate there.
            out.pop_back();
            break;
        default:
            out += letters[_in.below(63)];
            break;
        }
        return out;
    }

    Bytes &_in;
    Rng &_rng;
    const Rates &_rates;
};

// ---------------------------------------------------------------------------------------
// Standard output of one read, caught in a scratch file.
[[noreturn]] void mismatch(const std::string &what, const std::string &json) {
    // Prints at most 4000 bytes of the reply, which keeps the report readable for large trees.
    std::fprintf(stderr, "topology reading departs from the rules: %s\nreply: %.4000s\n", what.c_str(), json.c_str());
    // Aborting is how libFuzzer learns of a failure; it then saves the input that led here.
    std::abort();
}

} // namespace

// The first eight input bytes set the rates, the seed and the plan; the rest feeds the replies.
// Changing what is drawn, or in which order, gives saved inputs a different meaning. Each pass
// makes a reply, reads it through the model and through the reader, and compares result, failure,
// printed text and fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built once and in place, as its steps point into it. It stays const, and each read works on
    // copies of the fresh nodes.
    static const Schemas schemas;
    static const std::string line = "CarBasicData解析失败\n";

    Bytes in(data, size);
    // Indexed by three bits or two. Two of the eight entries are 0, so each perturbation is often
    // switched off and faults can be seen on their own.
    static const unsigned levels[] = {0, 0, 2, 5, 10, 20, 40, 90};
    Rates rates{};
    const uint8_t mix = in.byte();
    // One byte holds three settings: 0xC5 gives fault levels[5] = 20, duplicate levels[0] = 0 and
    // nearMiss levels[3] * 3 = 15. The near-miss setting has only two bits, hence the factor.
    rates.fault = levels[mix & 7];
    rates.duplicate = levels[mix >> 3 & 7];
    rates.nearMiss = levels[mix >> 6] * 3;
    rates.shuffle = in.chance(128);
    const uint8_t spelling = in.byte();
    rates.unread = levels[spelling & 7] * 2;
    Rng rng(in.u32());
    // The escape rate reaches at most 180 and the space rate at most 10, both below the 256 at
    // which space() would never stop.
    Writer writer(rng, levels[spelling >> 3 & 7] * 2, levels[spelling >> 6] * 2);
    const uint8_t plan = in.byte();
    // One to three reads; later ones on the same root show what is left over from earlier replies,
    // failed ones included.
    const unsigned reads = 1 + plan % 3;
    const bool freshEachRead = plan & 0x10;
    // Needs the top three bits of plan set, and applies to the first reply only, so the reads
    // after it still meet a proper tree.
    const bool rootNotObject = (plan & 0xE0) == 0xE0;

    NettyHttpCarInfo reused;
    // Moves in step with the real reused root: both take the same replies in the same order and
    // are never reset between reads.
    MNode modelReused = schemas.root.fresh;
    Generator generate(in, rng, rates);
    for (unsigned r = 0; r < reads; ++r) {
        // any(1) may still draw an object, which then most likely fails on a missing member
        // instead of on its type.
        J reply = rootNotObject && r == 0 ? generate.any(1) : generate.node(schemas.root);
        const std::string json = writer.text(reply);
#ifdef ORLO_FUZZ_REPLY_SINK
        ORLO_FUZZ_REPLY_SINK(json);
#endif
        rapidjson::Document doc;
        doc.Parse(json.data(), json.size());
        // Points to a fault in the generator or the writer and not in the reader, but it has to
        // stop the run as well, or the reply would go untested.
        if (doc.HasParseError()) {
            mismatch("the generated reply does not parse", json);
        }

        NettyHttpCarInfo fresh;
        MNode modelFresh = schemas.root.fresh;
        // The object and its model are picked by the same flag. A mixed pair would compare
        // different histories.
        NettyHttpCarInfo &root = freshEachRead ? fresh : reused;
        MNode &model = freshEachRead ? modelFresh : modelReused;

        Failure want;
        int lines = 0;
        // Works on the model and not on the parsed document, so the expectation does not depend on
        // the JSON library.
        const bool wantOk = modelRead(schemas.root, reply, model, want, lines);
        bool ok = false;
        // The result leaves through the captured ok, because the helper's own return value is the
        // text that was printed.
        const std::string printed = orlo::test::printedBy([&] { ok = root.jsonToObject(doc); });

        if (ok != wantOk) {
            mismatch(std::string("read returned ") + (ok ? "true" : "false"), json);
        }
        const orlo::ReadFailure &got = orlo::lastReadFailure();
        if (wantOk) {
            want = {};
        }
        // The second wording counts only if there is one; otherwise an empty reason from the
        // reader would be accepted after a failure.
        const bool reasonOk =
            got.reason == want.reason || (!want.otherReason.empty() && got.reason == want.otherReason);
        if (got.path != want.path || !reasonOk) {
            mismatch("failure \"" + got.path + "\" / \"" + got.reason + "\", want \"" + want.path + "\" / \"" +
                         want.reason + "\"",
                     json);
        }
        // Built from the reader's own reason, so either accepted wording carries over. With a path
        // the form is "path: reason", without one the reason alone, and after a true read both are
        // empty.
        const std::string wantError =
            want.path.empty() ? got.reason : want.path + ": " + got.reason; // reason already checked
        if (orlo::lastReadError() != wantError) {
            mismatch("lastReadError \"" + orlo::lastReadError() + "\", want \"" + wantError + "\"", json);
        }
        // Compared as a whole, so extra output is caught as well as a missing or repeated line.
        std::string wantPrinted;
        for (int i = 0; i < lines; ++i) {
            wantPrinted += line;
        }
        if (printed != wantPrinted) {
            mismatch("printed " + shownBytes(printed) + ", want " + shownBytes(wantPrinted), json);
        }
        // Checked after failed reads too: the half-read state is part of the rules, and on a
        // reused root it is where the next read starts.
        const std::string d = difference(model, snapshot(root), "");
        if (!d.empty()) {
            mismatch(d, json);
        }
    }
    return 0;
}
