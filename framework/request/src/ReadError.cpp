#include "ReadError.h"

#include <cmath>
#include <cstring>
#include <new>

#include "PayloadReader.h"

namespace orlo {

const char *describe(const rapidjson::Value &value) {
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

namespace detail {

namespace {

// Longer than any path the readers make (three levels of "children[4294967295]", "attr" and
// a member name) and any reason, so that recording a failure never has to allocate.
constexpr std::size_t kRoom = 256;

// Without the room, a failure is still recorded, cut to what fits.
void reserveRoom(std::string &text, std::size_t room) noexcept {
    try {
        text.reserve(room);
    } catch (const std::bad_alloc &) {
    }
}

ReadFailure roomyFailure() noexcept {
    ReadFailure failure;
    reserveRoom(failure.path, kRoom);
    reserveRoom(failure.reason, kRoom);
    return failure;
}

// Writes into `to` without growing it past its capacity, so that it cannot throw; what
// does not fit is cut (only when the thread's record could not reserve its room).
void putText(std::string &to, const char *text, std::size_t length) noexcept {
    const std::size_t room = to.capacity() - to.size();
    to.append(text, length < room ? length : room);
}

void putText(std::string &to, const char *text) noexcept { putText(to, text, std::strlen(text)); }

// Puts `text` in front of `to`, within its capacity like putText; what does not fit is cut
// from the end.
void prependText(std::string &to, const char *text, std::size_t length) noexcept {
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

} // namespace

ReadFailure &readFailure() {
    thread_local ReadFailure failure = roomyFailure();
    return failure;
}

bool fail(const char *name, const char *reason) noexcept {
    ReadFailure &f = readFailure();
    clearFailure(f);
    if (name) {
        putText(f.path, name);
    }
    putText(f.reason, reason);
    return false;
}

bool failType(const char *name, const char *expected, const rapidjson::Value &found) noexcept {
    fail(name, "expected ");
    std::string &reason = readFailure().reason;
    putText(reason, expected);
    putText(reason, ", found ");
    putText(reason, describe(found));
    return false;
}

bool enclose(const char *name, std::size_t index) noexcept {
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

} // namespace detail

const ReadFailure &lastReadFailure() { return detail::readFailure(); }

const std::string &lastReadError() {
    thread_local std::string message;
    detail::reserveRoom(message, 2 * detail::kRoom + 2);
    const detail::ReadFailure &failure = detail::readFailure();
    message.clear();
    if (!failure.path.empty()) {
        detail::putText(message, failure.path.data(), failure.path.size());
        detail::putText(message, ": ");
    }
    detail::putText(message, failure.reason.data(), failure.reason.size());
    return message;
}

} // namespace orlo
