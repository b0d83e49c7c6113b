// orlo-sync as the tests run it: the built binary (under the emulator when cross-built),
// the sample replies, and files of the test in a folder only this user can read.
// The including test defines ORLO_SYNC_PATH, ORLO_REPLIES_DIR and ORLO_TEST_EMULATOR.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Program.h"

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

inline ProgramRun orloSync(const std::vector<std::string> &args, const ProgramOptions &options = {}) {
    return runProgram(orloSyncCommand(args), options);
}

inline std::string sampleReply(const std::string &name) { return std::string(ORLO_REPLIES_DIR) + "/" + name; }

inline std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder, made once per test program and removed at its end.
inline std::string scratchFolder() {
    std::string path = scratchPath("");
    path.pop_back();
    return path;
}

inline std::string scratchFile(const std::string &name, const std::string &text) {
    std::string path = scratchFolder() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// `text` with its first `from` replaced by `to`; a test fails when there is none.
inline std::string replacedOnce(std::string text, const std::string &from, const std::string &to) {
    const std::string::size_type at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace orlo::test
