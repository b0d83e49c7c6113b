#include "ReadError.h"

#include <new>

#include "PayloadReader.h"

namespace orlo {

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

} // namespace

ReadFailure &readFailure() {
    thread_local ReadFailure failure = roomyFailure();
    return failure;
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
