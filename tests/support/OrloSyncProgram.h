// orlo-sync as the tests run it: the built binary (under the emulator when cross-built),
// the sample replies, and files of the test in a folder only this user can read.
// The including test defines ORLO_SYNC_PATH, ORLO_REPLIES_DIR and ORLO_TEST_EMULATOR.
// Files a test writes (some hold a test password) go to scratchFolder().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Program.h"
#include "TestDatabase.h"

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

inline std::string scratchPath(const std::string &name) { return scratchFolder() + "/" + name; }

inline std::string scratchFile(const std::string &name, const std::string &text) {
    std::string path = scratchPath(name);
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

// Runs orlo-sync with `args`, feeding `input` on stdin.
inline ProgramRun orloSync(const std::vector<std::string> &args, const std::string &input,
                           const std::vector<std::string> &env = {}, rlim_t addressSpace = 0) {
    ProgramOptions options;
    options.input = input;
    options.env = env;
    if (addressSpace) {
        options.inChild = [addressSpace] {
            rlimit limit{addressSpace, addressSpace};
            setrlimit(RLIMIT_AS, &limit);
        };
    }
    return runProgram(orloSyncCommand(args), options);
}

// Runs orlo-sync on a terminal of its own and types `answer` once its prompt shows;
// `screen` is everything the terminal showed.
// `echo`, when given, tells whether the terminal echoes again once the host is gone.
inline ProgramRun orloSyncOnTerminal(const std::vector<std::string> &args, const std::string &answer,
                                     const std::string &input, std::string &screen, bool *echo = nullptr) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    std::string terminal = ptsname(master);
    std::string file = scratchPath("orlo-terminal-input.json");
    std::ofstream(file, std::ios::binary) << input;
    int out[2], err[2];
    if (pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    std::vector<std::string> command = orloSyncCommand(args);
    command.push_back(file);
    // Held open here until the child is gone, so that the terminal stays readable before
    // the child opens it and after it exits.
    int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int tty = open(terminal.c_str(), O_RDWR); // becomes the controlling terminal
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {master, held, tty, none, out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        std::vector<char *> argv;
        for (std::string &c : command) {
            argv.push_back(c.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ProgramRun run;
    std::thread outReader([&] { run.out = readAll(out[0]); });
    std::thread errReader([&] { run.err = readAll(err[0]); });
    int status = 0;
    bool answered = false, exited = false;
    while (!exited) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[256];
            ssize_t n = read(master, buffer, sizeof buffer);
            screen.append(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
        }
        if (!answered && screen.find("Enter password: ") != std::string::npos) {
            std::string line = answer + "\n";
            (void)!write(master, line.data(), line.size());
            answered = true;
        }
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    termios after{};
    if (echo) {
        *echo = tcgetattr(held, &after) == 0 && (after.c_lflag & ECHO);
    }
    close(held);
    char buffer[256];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) {
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    outReader.join();
    errReader.join();
    close(out[0]);
    close(err[0]);
    close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::remove(file.c_str());
    return run;
}

// The private server's socket and user as orlo-sync takes them.
inline std::vector<std::string> connection() { return {"--socket", serverSocket(), "--user", serverUser()}; }

// `head` followed by `tail`.
inline std::vector<std::string> args(std::vector<std::string> head, const std::vector<std::string> &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

} // namespace orlo::test
