// orlo-sync's main hands its work to lastResort: whatever escapes is one line on standard
// error and the internal-error status, where std::terminate would abort with no report.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "LastResort.h"

namespace {

TEST(LastResort, AnEscapedExceptionIsOneLineAndItsOwnStatus) {
    struct Case {
        const char *name;
        std::function<int()> run;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a status passes through", [] { return 2; }, 2, ""},
        {"a logic error", []() -> int { throw std::logic_error("no value for the column model"); },
         orlo::host::kInternalError, "orlo-sync: internal error: no value for the column model\n"},
        {"controls in the text", []() -> int { throw std::runtime_error("a\x1b[2J\nb"); }, orlo::host::kInternalError,
         "orlo-sync: internal error: a?[2J?b\n"},
        {"not a std::exception", []() -> int { throw 7; }, orlo::host::kInternalError,
         "orlo-sync: internal error: an exception that is not a std::exception\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const int status = orlo::host::lastResort(c.run);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(status, c.status);
    }
}

} // namespace
