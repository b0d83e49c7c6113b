/*
 * Returns what the callable returns when it does not throw; a std::exception gives its message
 * through printable, and anything else thrown gets a fixed line.
 */
#include "LastResort.h"

#include <cstdio>
#include <exception>

#include "CommandLine.h"
#include "Text.h"

namespace orlo::host {

int lastResort(const std::function<int()> &run) {
    try {
        return run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orlo-sync: internal error: %s\n", printable(e.what(), 1024).c_str());
    } catch (...) {
        std::fputs("orlo-sync: internal error: an exception that is not a std::exception\n", stderr);
    }
    return kInternalError;
}

} // namespace orlo::host
