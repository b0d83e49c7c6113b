// The reading rules of every payload class, in one place. A payload source lists its steps
// inside readObject(), one call per member, in step order:
//
//     return orlo::detail::readObject(object, [&](orlo::detail::Reader &in) {
//         return in.required("addTime", addTime) && in.lenient("port", port) && ...;
//     });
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
// ORLO_READ_DIAGNOSTICS 0 compiles the same reading without any description; only the
// benchmarks build the sources so, to show what the description costs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "OrloCoreExport.h"

#ifndef ORLO_READ_DIAGNOSTICS
#define ORLO_READ_DIAGNOSTICS 1
#endif

namespace orlo::detail {

// The thread's last failure: `path` to the failing member ("" for the value handed in)
// and `reason`. Defined beside orlo::lastReadError().
struct ReadFailure {
    std::string path;
    std::string reason;
};
ORLO_CORE_API ReadFailure &readFailure();

// Each build of the rules gets its own names, so that both can live in one process.
#if ORLO_READ_DIAGNOSTICS
inline namespace described {
constexpr bool kDescribe = true;
#else
inline namespace undescribed {
constexpr bool kDescribe = false;
#endif

inline void clearFailure() {
    if constexpr (kDescribe) {
        ReadFailure &f = readFailure();
        f.path.clear();
        f.reason.clear();
    }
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
    return value.IsDouble() ? "a number with a fraction or an exponent" : "an integer outside the 32-bit range";
}

// Records a failure of the member `name` (nullptr: the value handed in); returns false.
inline bool fail(const char *name, const char *reason) {
    if constexpr (kDescribe) {
        ReadFailure &f = readFailure();
        f.path = name ? name : "";
        f.reason = reason;
    }
    return false;
}

inline bool failType(const char *name, const char *expected, const rapidjson::Value &found) {
    if constexpr (kDescribe) {
        fail(name, "");
        readFailure().reason.append("expected ").append(expected).append(", found ").append(describe(found));
    }
    return false;
}

// Puts `segment` in front of the recorded path of a failure inside it; returns false.
inline bool enclose(const char *name, const char *index = nullptr) {
    if constexpr (kDescribe) {
        ReadFailure &f = readFailure();
        std::string segment = name;
        if (index) {
            segment.append("[").append(index).append("]");
        }
        if (!f.path.empty()) {
            segment += '.';
            segment += f.path;
        }
        f.path = std::move(segment);
    }
    return false;
}

inline void assignText(const rapidjson::Value &value, std::string &field) {
    const char *text = value.GetString();
    std::size_t length = value.GetStringLength();
    if (const void *nul = std::memchr(text, '\0', length)) {
        length = static_cast<std::size_t>(static_cast<const char *>(nul) - text);
    }
    field.assign(text, length);
}

// What a child array does when the member is present but not an array.
enum class NotAnArray { Fails, ReadsNothing };

class Reader {
public:
    explicit Reader(const rapidjson::Value &object) : _object(object), _end(object.MemberEnd()) {}

    bool required(const char *name, std::string &field) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        if (!value->IsString()) {
            return failType(name, "a string", *value);
        }
        assignText(*value, field);
        return true;
    }

    bool required(const char *name, int32_t &field) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        if (!value->IsInt()) {
            return failType(name, "a 32-bit integer", *value);
        }
        field = value->GetInt();
        return true;
    }

    // Present and an object, and the record's own read succeeds.
    template <typename Record>
    bool requiredObject(const char *name, Record &record) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        if (!value->IsObject()) {
            return failType(name, "an object", *value);
        }
        return record.jsonToObject(*value) || enclose(name);
    }

    // Must be present; a value of another type leaves the field as it was.
    bool lenient(const char *name, std::string &field) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        if (value->IsString()) {
            assignText(*value, field);
        }
        return true;
    }

    bool lenient(const char *name, int32_t &field) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        if (value->IsInt()) {
            field = value->GetInt();
        }
        return true;
    }

    // Must be present; a value of another type empties the field.
    bool stringOrEmpty(const char *name, std::string &field) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        if (value->IsString()) {
            assignText(*value, field);
        } else {
            field.clear();
        }
        return true;
    }

    // Reads each element, by index, into a fresh Node and moves it behind the nodes that
    // `children` already holds. Elements are not type-tested here: Node's reader refuses
    // what is not an object. At the first element that fails, `onElementFailure` runs and
    // the read ends with false; nodes appended before it stay.
    template <typename Node, typename OnElementFailure>
    bool childArray(const char *name, std::vector<Node> &children, NotAnArray rule,
                    OnElementFailure &&onElementFailure) {
        const rapidjson::Value *value = find(name);
        if (!value) {
            return fail(name, "missing");
        }
        if (!value->IsArray()) {
            return rule == NotAnArray::ReadsNothing || failType(name, "an array", *value);
        }
        for (rapidjson::SizeType i = 0; i < value->Size(); ++i) {
            Node node;
            if (!node.jsonToObject((*value)[i])) {
                if constexpr (kDescribe) {
                    enclose(name, std::to_string(i).c_str());
                }
                onElementFailure();
                return false;
            }
            children.push_back(std::move(node));
        }
        return true;
    }

    template <typename Node>
    bool childArray(const char *name, std::vector<Node> &children, NotAnArray rule) {
        return childArray(name, children, rule, [] {});
    }

private:
    const rapidjson::Value *find(const char *name) const {
        auto it = _object.FindMember(name);
        return it == _end ? nullptr : &it->value;
    }

    const rapidjson::Value &_object;
    rapidjson::Value::ConstMemberIterator _end;
};

// The frame of every object reader: starts a clean description, refuses a value that is
// not an object, then runs the steps.
template <typename Steps>
bool readObject(const rapidjson::Value &object, Steps &&steps) {
    clearFailure();
    if (!object.IsObject()) {
        return failType(nullptr, "an object", object);
    }
    Reader in(object);
    return steps(in);
}

// The frame of a reader that takes whatever it is handed, of any JSON type, and looks at
// none of it: the read always succeeds and leaves no failure behind.
inline bool acceptAnything(const rapidjson::Value &) {
    clearFailure();
    return true;
}

} // inline namespace
} // namespace orlo::detail
