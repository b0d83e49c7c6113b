// The reading rules of every payload class, in one place. A payload source lists its steps
// inside readObject(), one call per member, in the order it wants them read:
//
//     return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
//         return in.required("addTime", addTime) && in.requiredOrKeep("port", port) && ...;
//     });
//
// Each step looks its member up in the object, by exact name with the first of duplicates
// counting, tests the value's type (IsString, IsInt, IsObject, IsArray) before fetching it,
// and applies its rule; strings are cut at their first NUL byte, and what is left must be
// UTF-8 (no half of a surrogate pair, no overlong form). The first failing step
// ends the read with false, leaving earlier fields assigned and later ones untouched.
// Nothing here throws or prints.
//
// A failure describes itself for orlo::lastReadError(): the failing step records
// "name: reason", and each enclosing object member or array element puts its own name in
// front on the way out, so the description costs nothing while reads succeed.
//
// Memory: a read allocates only for what it has read (see makeRoom), and an allocation
// that fails anyway ends the read with false and "<path>: out of memory". Recording a
// failure never allocates: it writes into room the thread's record reserved once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "OrloCoreExport.h"
#include "ReadError.h"

namespace orlo::detail {

// The thread's last failure, as orlo::lastReadFailure() shows it. Defined beside it.
using orlo::ReadFailure;
ORLO_CORE_API ReadFailure &readFailure();

inline void clearFailure(ReadFailure &f) noexcept {
    f.path.clear();
    f.reason.clear();
}

// Recording a failure of the member `name` (nullptr: the value handed in), out of line in
// ReadError.cpp since failures are rare; each returns false.
[[gnu::cold]] ORLO_CORE_API bool fail(const char *name, const char *reason) noexcept;
[[gnu::cold]] ORLO_CORE_API bool failType(const char *name, const char *expected,
                                          const rapidjson::Value &found) noexcept;
[[gnu::cold]] inline bool outOfMemory(const char *name) noexcept { return fail(name, "out of memory"); }

constexpr std::size_t kNoIndex = ~std::size_t{0};

// Puts "name" or "name[index]" in front of the path that a failure inside it recorded.
[[gnu::cold]] ORLO_CORE_API bool enclose(const char *name, std::size_t index = kNoIndex) noexcept;

// Why the bytes are not UTF-8, or nullptr when they are. A parser that checks the encoding
// of the text still makes the \u escape of half a surrogate pair into the three bytes of a
// code point that UTF-8 cannot hold: they are refused as any other stray bytes are.
inline const char *notUtf8(const unsigned char *s, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = b >= 0xc2 && b <= 0xdf ? 2 : (b & 0xf0) == 0xe0 ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        if (n == 0 || size - i < n) {
            return "bytes that are not UTF-8";
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                return "bytes that are not UTF-8";
            }
        }
        // The second byte bounds what the first allows: no overlong form, nothing past U+10FFFF.
        const unsigned char c = s[i + 1];
        if ((b == 0xe0 && c < 0xa0) || (b == 0xf0 && c < 0x90) || (b == 0xf4 && c > 0x8f)) {
            return "bytes that are not UTF-8";
        }
        if (b == 0xed && c >= 0xa0) {
            return "a \\u escape of half a surrogate pair";
        }
        i += n;
    }
    return nullptr;
}

// The text up to its first NUL byte; false, with the reason recorded, when that is not UTF-8.
inline bool assignText(const rapidjson::Value &value, std::string &field) {
    const char *text = value.GetString();
    const void *nul = std::memchr(text, '\0', value.GetStringLength());
    const std::size_t size =
        nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - text) : value.GetStringLength();
    if (const char *why = notUtf8(reinterpret_cast<const unsigned char *>(text), size)) {
        return fail(nullptr, why);
    }
    field.assign(text, size);
    return true;
}

// The JSON type each kind of field takes: its type test, its name in a failure, and how
// the field takes the value.
template <typename Field>
struct JsonType;

template <>
struct JsonType<std::string> {
    static constexpr const char *kName = "a string";
    static bool is(const rapidjson::Value &value) { return value.IsString(); }
    static bool take(const rapidjson::Value &value, std::string &field) { return assignText(value, field); }
};

template <>
struct JsonType<int32_t> {
    static constexpr const char *kName = "a 32-bit integer";
    static bool is(const rapidjson::Value &value) { return value.IsInt(); }
    static bool take(const rapidjson::Value &value, int32_t &field) {
        field = value.GetInt();
        return true;
    }
};

// A nested record: an object, read by the record's own jsonToObject.
template <typename Record>
struct JsonType {
    static constexpr const char *kName = "an object";
    static bool is(const rapidjson::Value &value) { return value.IsObject(); }
    static bool take(const rapidjson::Value &value, Record &record) { return record.jsonToObject(value); }
};

class Reader {
public:
    explicit Reader(const rapidjson::Value &object) : _object(object) {}

    // Present and of the field's type.
    template <typename Field>
    bool required(const char *name, Field &field) {
        return step(name, field, Absent::Fails, OtherType::Fails);
    }

    // Absent leaves the field as it was; present, it must be of the field's type.
    template <typename Field>
    bool optional(const char *name, Field &field) {
        return step(name, field, Absent::Allowed, OtherType::Fails);
    }

    // Present; a value of another type keeps the field as it was.
    template <typename Field>
    bool requiredOrKeep(const char *name, Field &field) {
        return step(name, field, Absent::Fails, OtherType::Kept);
    }

    // Present; a value of another type empties the text.
    bool requiredOrEmpty(const char *name, std::string &field) {
        return step(name, field, Absent::Fails, OtherType::Emptied);
    }

    // Present and an object, and the record's own read succeeds.
    template <typename Record>
    bool requiredObject(const char *name, Record &record) {
        return step(name, record, Absent::Fails, OtherType::Fails);
    }

    // Present and an array, each element read into a node (below).
    template <typename Node>
    bool requiredArray(const char *name, std::vector<Node> &children) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        return value->IsArray() ? readElements(name, *value, children) : failType(name, "an array", *value);
    }

    // Present; a value that is no array reads no node.
    template <typename Node>
    bool requiredArrayOrNone(const char *name, std::vector<Node> &children) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        return !value->IsArray() || readElements(name, *value, children);
    }

    // The member of the step that ran last, for a failure that an allocation throws.
    const char *lastStep() const { return _lastStep; }

private:
    enum class Absent { Fails, Allowed };
    enum class OtherType { Fails, Kept, Emptied };

    // The first member called `name`, or nullptr.
    const rapidjson::Value *find(const char *name) {
        _lastStep = name;
        const auto found = _object.FindMember(name);
        return found == _object.MemberEnd() ? nullptr : &found->value;
    }

    // Every step of a single member: its lookup and type test, and what absence and a
    // value of another type do.
    template <typename Field>
    bool step(const char *name, Field &field, Absent absent, OtherType other) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return absent == Absent::Allowed || fail(name, "missing");
        }
        if (JsonType<Field>::is(*value)) {
            return JsonType<Field>::take(*value, field) || enclose(name);
        }
        switch (other) {
        case OtherType::Kept:
            return true;
        case OtherType::Emptied:
            field = Field();
            return true;
        case OtherType::Fails:
            break;
        }
        return failType(name, JsonType<Field>::kName, *value);
    }

    // Reads each element, by index, into a fresh Node placed behind the nodes that
    // `children` already holds. Elements are not type-tested here: Node's reader refuses
    // what is not an object. At the first element that fails, its node is dropped and the
    // read ends with false, its path "name[index]..."; nodes appended before it stay.
    template <typename Node>
    bool readElements(const char *name, const rapidjson::Value &array, std::vector<Node> &children) {
        const rapidjson::SizeType size = array.Size();
        for (rapidjson::SizeType i = 0; i < size; ++i) {
            if (children.size() == children.capacity() && !makeRoom(children, size - i)) {
                outOfMemory(nullptr);
                return enclose(name, i);
            }
            // Within the capacity, and a node's default constructor allocates nothing.
            if (!children.emplace_back().jsonToObject(array[i])) {
                children.pop_back();
                return enclose(name, i);
            }
        }
        return true;
    }

    // Room for more nodes, sized by the nodes read so far and never by the count that the
    // array states: an element of two bytes of text ("0,") would make a node of a kilobyte.
    // Up to 256 KiB of nodes go ahead (some 250 devices), so that a car's devices usually
    // take one allocation, and beyond them the room doubles. False when the memory is not
    // there.
    template <typename Node>
    static bool makeRoom(std::vector<Node> &children, std::size_t remaining) noexcept {
        constexpr std::size_t kAheadBytes = 256 * 1024;
        constexpr std::size_t kAhead = sizeof(Node) < kAheadBytes ? kAheadBytes / sizeof(Node) : 1;
        std::size_t more = children.size() > kAhead ? children.size() : kAhead;
        more = more < remaining ? more : remaining;
        try {
            children.reserve(children.size() + more);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    const rapidjson::Value &_object;
    const char *_lastStep = nullptr;
};

// The frame of every object reader: starts a clean description, refuses a value that is
// not an object, then runs the steps. A failing allocation ends the read at the step that
// made it, which keeps its field; nested reads and child arrays end their own.
template <typename Steps>
bool readObject(const rapidjson::Value &object, Steps &&steps) {
    ReadFailure &failure = readFailure();
    clearFailure(failure);
    if (!object.IsObject()) {
        return failType(nullptr, "an object", object);
    }
    Reader in(object);
    try {
        if (!steps(in)) {
            return false;
        }
    } catch (const std::bad_alloc &) {
        return outOfMemory(in.lastStep());
    }
    // Steps that tried one member and then another leave no failure behind a success.
    clearFailure(failure);
    return true;
}

// The frame of a reader that takes whatever it is handed, of any JSON type, and looks at
// none of it: the read always succeeds and leaves no failure behind.
inline bool acceptAnything(const rapidjson::Value &) {
    clearFailure(readFailure());
    return true;
}

} // namespace orlo::detail
