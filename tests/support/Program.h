// Running another program from a test: its standard input fed, its output collected.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Sanitizers reserve terabytes of shadow memory: no address-space limit fits them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORLO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORLO_SANITIZED 1
#endif
#endif

namespace orlo::test {

struct ProgramRun {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

struct ProgramOptions {
    std::string input;             // written to its standard input, which then closes
    std::vector<std::string> env;  // NAME=VALUE entries set beside the test's own
    bool mergeErr = false;         // standard error into `out`, in the order written
    std::function<void()> inChild; // runs in the child before exec, its pipes in place
    // Runs in the caller's thread right after the fork, before the child can be reaped: the
    // one moment its pid surely names it (take a pidfd there to signal it later).
    std::function<void(pid_t)> started;
};

// `name` in a folder of this test program's own, made by mkdtemp under the test's temporary
// folder (only this user can read it) and removed when the program ends.
std::string scratchPath(const std::string &name);

// Why this machine gives no pseudo-terminal (e.g. a chroot whose /dev lacks a devpts
// mount), or "" when one opens, its terminal side too.
std::string pseudoTerminalMissing();

// For a test that needs a pseudo-terminal: skips it, saying why, where there is none.
#define ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL()                                                                            \
    do {                                                                                                               \
        const std::string orloWhyNoTerminal = ::orlo::test::pseudoTerminalMissing();                                   \
        if (!orloWhyNoTerminal.empty()) {                                                                              \
            GTEST_SKIP() << orloWhyNoTerminal;                                                                         \
        }                                                                                                              \
    } while (0)

// Everything `fd` gives until its end (or an error).
std::string readAll(int fd);

// Runs `command` (the program is looked up on PATH) to its end, with no controlling terminal.
ProgramRun runProgram(const std::vector<std::string> &command, const ProgramOptions &options = {});

} // namespace orlo::test
