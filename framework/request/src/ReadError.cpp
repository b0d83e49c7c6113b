#include "ReadError.h"

#include "PayloadReader.h"

namespace orlo {

namespace detail {

ReadFailure &readFailure() {
    thread_local ReadFailure failure;
    return failure;
}

} // namespace detail

const ReadFailure &lastReadFailure() { return detail::readFailure(); }

const std::string &lastReadError() {
    thread_local std::string message;
    const detail::ReadFailure &failure = detail::readFailure();
    message = failure.path.empty() ? failure.reason : failure.path + ": " + failure.reason;
    return message;
}

} // namespace orlo
