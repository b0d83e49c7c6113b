// The command line of orlo-sync for a test that defines ORLO_SYNC_PATH and
// ORLO_TEST_EMULATOR (the emulator's words when cross-built, else ""), with `args` after it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace orlo::test {

inline std::vector<std::string> orloSyncCommand(const std::vector<std::string> &args) {
    std::vector<std::string> command;
    for (const char *part : {ORLO_TEST_EMULATOR}) {
        if (*part) {
            command.emplace_back(part);
        }
    }
    command.emplace_back(ORLO_SYNC_PATH);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

} // namespace orlo::test
