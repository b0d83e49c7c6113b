// The reading rules of every payload class, in one place. A payload source lists its steps
// inside readObject(), one call per member, in step order:
//
//     return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
//         return in.required("addTime", addTime) && in.lenient("port", port) && ...;
//     });
//
// The rule of a step list: it calls the reader and nothing else, the same steps on every
// run, each name a literal. The steps are run once per reading site (one lambda) without an
// object, to learn the names they ask for, and every later run must ask for those in that
// order: a step that branches on a field, or one asked for after a `||`, makes the read
// fail with "<name>: not the step its reading site named here". Reads of different shapes
// are different sites, each with a readObject() of its own.
//
// Rules: a member is found by exact name, the first of duplicates counting; a value is
// fetched only after its type test passed (IsString, IsInt, IsObject, IsArray); strings are
// cut at their first NUL byte; the first failing step ends the read with false, leaving
// earlier fields assigned and later ones untouched. Nothing here throws or prints.
//
// Failures also describe themselves for orlo::lastReadError(): the failing step records
// "name: reason", and each enclosing object member or array element prefixes its own
// name on the way out, so the description costs nothing while reads succeed.
//
// Memory: a read allocates only for what it has read (see makeRoom), and an allocation
// that fails anyway ends the read with false and "<path>: out of memory". Recording a
// failure never allocates: it writes into room the thread's record reserved once.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "OrloCoreExport.h"
#include "ReadError.h"

namespace orlo::detail {

// The thread's last failure, as orlo::lastReadFailure() shows it. Defined beside it.
using orlo::ReadFailure;
ORLO_CORE_API ReadFailure &readFailure();

// Writes into `to` without growing it past its capacity, so that it cannot throw; what
// does not fit is cut (only when the thread's record could not reserve its room).
inline void putText(std::string &to, const char *text, std::size_t length) noexcept {
    const std::size_t room = to.capacity() - to.size();
    to.append(text, length < room ? length : room);
}

inline void putText(std::string &to, const char *text) noexcept { putText(to, text, std::strlen(text)); }

// Puts `text` in front of `to`, within its capacity like putText; what does not fit is cut
// from the end.
inline void prependText(std::string &to, const char *text, std::size_t length) noexcept {
    if (length > to.capacity()) {
        length = to.capacity();
    }
    if (to.size() + length > to.capacity()) {
        to.resize(to.capacity() - length);
    }
    const std::size_t old = to.size();
    to.resize(old + length);
    std::memmove(&to[length], &to[0], old);
    std::memcpy(&to[0], text, length);
}

inline void clearFailure() {
    ReadFailure &f = readFailure();
    f.path.clear();
    f.reason.clear();
}

inline const char *describe(const rapidjson::Value &value) {
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return "a boolean";
    case rapidjson::kObjectType:
        return "an object";
    case rapidjson::kArrayType:
        return "an array";
    case rapidjson::kStringType:
        return "a string";
    case rapidjson::kNumberType:
        break;
    }
    if (value.IsInt()) {
        return "a 32-bit integer";
    }
    if (!value.IsDouble()) {
        return "an integer outside the 32-bit range";
    }
    // The parser holds an integer literal beyond 64 bits as a double, and the literal is
    // gone: a value beyond both 64-bit ranges is taken for such an integer (every double
    // that large is whole). -2^63 itself belongs here: as a 64-bit integer it would not
    // be a double, and -9223372036854775809 rounds to it.
    const double number = value.GetDouble();
    if (std::isfinite(number) && (number >= 18446744073709551616.0 || number <= -9223372036854775808.0)) {
        return "an integer outside the 32-bit range";
    }
    return "a number with a fraction or an exponent";
}

// Failures are rare: their recording stays out of line, so the success path stays small.
#define ORLO_READ_COLD __attribute__((cold, noinline))

// Records a failure of the member `name` (nullptr: the value handed in); returns false.
ORLO_READ_COLD inline bool fail(const char *name, const char *reason) noexcept {
    ReadFailure &f = readFailure();
    f.path.clear();
    if (name) {
        putText(f.path, name);
    }
    f.reason.clear();
    putText(f.reason, reason);
    return false;
}

ORLO_READ_COLD inline bool failType(const char *name, const char *expected, const rapidjson::Value &found) noexcept {
    fail(name, "expected ");
    std::string &reason = readFailure().reason;
    putText(reason, expected);
    putText(reason, ", found ");
    putText(reason, describe(found));
    return false;
}

ORLO_READ_COLD inline bool outOfMemory(const char *name) noexcept { return fail(name, "out of memory"); }

constexpr std::size_t kNoIndex = ~std::size_t{0};

// Puts "name" or "name[index]" in front of the recorded path of a failure inside it;
// returns false.
ORLO_READ_COLD inline bool enclose(const char *name, std::size_t index = kNoIndex) noexcept {
    char segment[96];
    std::size_t length = std::strlen(name);
    if (length > 64) {
        length = 64;
    }
    std::memcpy(segment, name, length);
    if (index != kNoIndex) {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + index % 10);
            index /= 10;
        } while (index);
        segment[length++] = '[';
        while (n) {
            segment[length++] = digits[--n];
        }
        segment[length++] = ']';
    }
    std::string &path = readFailure().path;
    if (!path.empty()) {
        segment[length++] = '.';
    }
    prependText(path, segment, length);
    return false;
}

// The length of `text` up to its first NUL byte, at most `length`. Texts are short, so
// eight bytes at a time inline beat a call of memchr.
inline std::size_t lengthBeforeNul(const char *text, std::size_t length) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, 8);
        if ((word - ones) & ~word & highs) {
            break;
        }
    }
    while (i < length && text[i] != '\0') {
        ++i;
    }
    return i;
}

inline void assignText(const rapidjson::Value &value, std::string &field) {
    const char *text = value.GetString();
    field.assign(text, lengthBeforeNul(text, value.GetStringLength()));
}

// What a child array does when the member is present but not an array.
enum class NotAnArray { Fails, ReadsNothing };

class StepNames;

// The members that the steps of one read ask for, one slot per distinct name, as
// StepNames::locate found them; a slot is set only where `found` has its bit.
struct Located {
    static constexpr std::size_t kSlots = 64;
    const rapidjson::Value *member[kSlots];
    uint64_t found = 0;

    const rapidjson::Value *at(std::size_t slot) const { return found >> slot & 1 ? member[slot] : nullptr; }
};

class Reader {
public:
    bool required(const char *name, std::string &field) {
        return withMember(name, [&](const rapidjson::Value &value) {
            if (!value.IsString()) {
                return failType(name, "a string", value);
            }
            assignText(value, field);
            return true;
        });
    }

    bool required(const char *name, int32_t &field) {
        return withMember(name, [&](const rapidjson::Value &value) {
            if (!value.IsInt()) {
                return failType(name, "a 32-bit integer", value);
            }
            field = value.GetInt();
            return true;
        });
    }

    // Present and an object, and the record's own read succeeds.
    template <typename Record>
    bool requiredObject(const char *name, Record &record) {
        return withMember(name, [&](const rapidjson::Value &value) {
            if (!value.IsObject()) {
                return failType(name, "an object", value);
            }
            return record.jsonToObject(value) || enclose(name);
        });
    }

    // Must be present; a value of another type leaves the field as it was.
    bool lenient(const char *name, std::string &field) {
        return withMember(name, [&](const rapidjson::Value &value) {
            if (value.IsString()) {
                assignText(value, field);
            }
            return true;
        });
    }

    bool lenient(const char *name, int32_t &field) {
        return withMember(name, [&](const rapidjson::Value &value) {
            if (value.IsInt()) {
                field = value.GetInt();
            }
            return true;
        });
    }

    // Must be present; a value of another type empties the field.
    bool stringOrEmpty(const char *name, std::string &field) {
        return withMember(name, [&](const rapidjson::Value &value) {
            if (value.IsString()) {
                assignText(value, field);
            } else {
                field.clear();
            }
            return true;
        });
    }

    // Reads each element, by index, into a fresh Node placed behind the nodes that
    // `children` already holds. Elements are not type-tested here: Node's reader refuses
    // what is not an object. At the first element that fails, its node is dropped,
    // `onElementFailure` runs and the read ends with false; nodes appended before it stay.
    template <typename Node, typename OnElementFailure>
    bool childArray(const char *name, std::vector<Node> &children, NotAnArray rule,
                    OnElementFailure &&onElementFailure) {
        return withMember(name, [&](const rapidjson::Value &value) {
            if (!value.IsArray()) {
                return rule == NotAnArray::ReadsNothing || failType(name, "an array", value);
            }
            const rapidjson::SizeType size = value.Size();
            for (rapidjson::SizeType i = 0; i < size; ++i) {
                if (children.size() == children.capacity() && !makeRoom(children, size - i)) {
                    outOfMemory(nullptr);
                    enclose(name, i);
                    onElementFailure();
                    return false;
                }
                // Within the capacity, and a node's default constructor allocates nothing.
                if (!children.emplace_back().jsonToObject(value[i])) {
                    children.pop_back();
                    enclose(name, i);
                    onElementFailure();
                    return false;
                }
            }
            return true;
        });
    }

    template <typename Node>
    bool childArray(const char *name, std::vector<Node> &children, NotAnArray rule) {
        return childArray(name, children, rule, [] {});
    }

private:
    friend class StepNames;
    template <typename Steps>
    friend bool readObject(const rapidjson::Value &object, Steps &&steps);

    // Collects the names of the steps, touching no field (see StepNames).
    explicit Reader(std::vector<const char *> &names) : _naming(&names) {}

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
        if (more > remaining) {
            more = remaining;
        }
        try {
            children.reserve(children.size() + more);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    // Reads `object`, whose members that `names` asks for are `located` (nullptr: the site
    // has more names than one pass can locate, so each step searches the object).
    Reader(const rapidjson::Value &object, const StepNames *names, const Located *located)
        : _object(&object), _names(names), _located(located) {}

    // Every step: while naming, only records its name; otherwise finds the member and hands
    // it to `use`, or fails the step when it is missing or not the step the site named here.
    template <typename Use>
    bool withMember(const char *name, Use &&use) {
        if (_naming) {
            _naming->push_back(name);
            return true;
        }
        if (!isStep(name)) {
            return fail(name, "not the step its reading site named here");
        }
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        return use(*value);
    }

    // Whether `name` is the name the site's steps asked for at this step.
    inline bool isStep(const char *name) const;

    // The member of this step, which isStep() accepted, or nullptr.
    inline const rapidjson::Value *find(const char *name);

    // The name of the step running, for a failure that an allocation throws. Found from
    // the step's number, so that the steps store nothing for it.
    inline const char *current() const;

    std::vector<const char *> *_naming = nullptr;
    const rapidjson::Value *_object = nullptr;
    const StepNames *_names = nullptr;
    const Located *_located = nullptr;
    std::size_t _step = 0;
};

// The member names that one reading site asks for, in step order, made once per site by
// running its steps without an object. Locating them all then takes one pass over an
// object's members, each looked up in a small hash table of the names, instead of one
// pass per step; the first member of a name is the one kept, as a search from the front
// would find it. Comparing each member with the names one by one instead made the whole
// read about a fifth slower (bench/README.md).
class StepNames {
public:
    static constexpr std::size_t kMaxNames = Located::kSlots;

    template <typename Steps>
    explicit StepNames(Steps &steps) {
        Reader naming(_steps);
        steps(naming);
        for (const char *name : _steps) {
            std::size_t length = std::strlen(name);
            std::size_t slot = 0;
            while (slot < _names.size() &&
                   !(_names[slot].length == length && std::memcmp(_names[slot].text, name, length) == 0)) {
                ++slot;
            }
            if (slot == _names.size()) {
                _names.push_back({name, length});
            }
            _slotOfStep.push_back(slot);
        }
        if (!usable()) {
            return;
        }
        std::size_t size = 8;
        while (size < 4 * _names.size()) {
            size *= 2;
        }
        _table.assign(size, kEmpty);
        _mask = size - 1;
        for (std::size_t slot = 0; slot < _names.size(); ++slot) {
            std::size_t h = hash(_names[slot].text, _names[slot].length) & _mask;
            while (_table[h] != kEmpty) {
                h = (h + 1) & _mask;
            }
            _table[h] = static_cast<uint8_t>(slot);
        }
    }

    // Too many names for the slots of a read: such a site looks each member up alone.
    bool usable() const { return _names.size() <= kMaxNames; }

    // Each name's slot gets the first member of that name, if there is one.
    void locate(const rapidjson::Value &object, Located &located) const {
        std::size_t missing = _names.size();
        for (auto m = object.MemberBegin(), end = object.MemberEnd(); m != end && missing; ++m) {
            const std::size_t length = m->name.GetStringLength();
            const char *text = m->name.GetString();
            for (std::size_t h = hash(text, length) & _mask; _table[h] != kEmpty; h = (h + 1) & _mask) {
                const Name &name = _names[_table[h]];
                if (name.length == length && same(name.text, text, length)) {
                    const uint64_t bit = uint64_t{1} << _table[h];
                    if (!(located.found & bit)) {
                        located.member[_table[h]] = &m->value;
                        located.found |= bit;
                        --missing;
                    }
                    break;
                }
            }
        }
    }

    // Whether `name` is the step-th name the steps asked for when they were learnt: a step
    // list that asks otherwise broke the rule, and its read fails.
    bool isStep(std::size_t step, const char *name) const { return step < _steps.size() && _steps[step] == name; }

    std::size_t slotOf(std::size_t step) const { return _slotOfStep[step]; }

    const char *stepName(std::size_t step) const { return _steps[step]; }

private:
    struct Name {
        const char *text;
        std::size_t length;
    };
    static constexpr uint8_t kEmpty = 0xff;

    // Names are a few bytes long: word loads inline beat a call of memcmp.
    template <typename Word>
    static Word load(const char *p) {
        Word w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }

    static bool same(const char *a, const char *b, std::size_t length) {
        if (length >= 8) {
            for (std::size_t i = 0; i + 8 < length; i += 8) {
                if (load<uint64_t>(a + i) != load<uint64_t>(b + i)) {
                    return false;
                }
            }
            return load<uint64_t>(a + length - 8) == load<uint64_t>(b + length - 8);
        }
        if (length >= 4) {
            return load<uint32_t>(a) == load<uint32_t>(b) &&
                   load<uint32_t>(a + length - 4) == load<uint32_t>(b + length - 4);
        }
        for (std::size_t i = 0; i < length; ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }

    // Mixes the first and the last eight bytes (fewer for shorter names) with the length:
    // names of one record often share their length and most of their letters.
    static std::size_t hash(const char *text, std::size_t length) {
        uint64_t head;
        uint64_t tail;
        if (length >= 8) {
            head = load<uint64_t>(text);
            tail = load<uint64_t>(text + length - 8);
        } else if (length >= 4) {
            head = load<uint32_t>(text);
            tail = load<uint32_t>(text + length - 4);
        } else if (length) {
            head = static_cast<unsigned char>(text[0]);
            tail = static_cast<uint64_t>(static_cast<unsigned char>(text[length - 1])) << 8 |
                   static_cast<unsigned char>(text[length / 2]);
        } else {
            head = tail = 0; // "" is a name too
        }
        uint64_t h = head * 0x9E3779B97F4A7C15u ^ (tail + length) * 0xC2B2AE3D27D4EB4Fu;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    std::vector<const char *> _steps;
    std::vector<std::size_t> _slotOfStep;
    std::vector<Name> _names;
    std::vector<uint8_t> _table;
    std::size_t _mask = 0;
};

bool Reader::isStep(const char *name) const { return _names->isStep(_step, name); }

const rapidjson::Value *Reader::find(const char *name) {
    const std::size_t step = _step++;
    if (_located) {
        return _located->at(_names->slotOf(step));
    }
    auto it = _object->FindMember(name);
    return it == _object->MemberEnd() ? nullptr : &it->value;
}

const char *Reader::current() const { return _step ? _names->stepName(_step - 1) : nullptr; }

// The frame of every object reader: starts a clean description, refuses a value that is
// not an object, then runs the steps.
template <typename Steps>
bool readObject(const rapidjson::Value &object, Steps &&steps) {
    clearFailure();
    if (!object.IsObject()) {
        return failType(nullptr, "an object", object);
    }
    const StepNames *names;
    try {
        static const StepNames site(steps);
        names = &site;
    } catch (const std::bad_alloc &) {
        // Learnt again by the next read of this site.
        return outOfMemory(nullptr);
    }
    // A failing allocation ends the read at the step that made it, which keeps its field;
    // nested reads and child arrays end their own.
    if (!names->usable()) {
        Reader in(object, names, static_cast<const Located *>(nullptr));
        try {
            return steps(in);
        } catch (const std::bad_alloc &) {
            return outOfMemory(in.current());
        }
    }
    Located located;
    names->locate(object, located);
    Reader in(object, names, &located);
    try {
        return steps(in);
    } catch (const std::bad_alloc &) {
        return outOfMemory(in.current());
    }
}

// The frame of a reader that takes whatever it is handed, of any JSON type, and looks at
// none of it: the read always succeeds and leaves no failure behind.
inline bool acceptAnything(const rapidjson::Value &) {
    clearFailure();
    return true;
}

} // namespace orlo::detail
