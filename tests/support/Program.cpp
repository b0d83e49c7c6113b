/*
 * Runs a child program with its three standard streams on pipes, and collects its output and exit
 * status. runProgram forks, then feeds the input and drains both outputs at the same time, using
 * threads and readAll, before it waits for the child. The other helpers give tests a scratch
 * folder per process and tell why a pseudo-terminal cannot be opened.
 */
#include "Program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace orlo::test {

std::string scratchPath(const std::string &name) {
    struct Folder {
        std::string path;
        Folder() {
            std::string pattern = ::testing::TempDir() + "orlo-test.XXXXXX";
            if (!mkdtemp(pattern.data())) {
                throw std::runtime_error("cannot make a folder like " + pattern);
            }
            path = pattern + "/";
        }
        ~Folder() {
            std::error_code ignored; // a folder already gone is fine
            std::filesystem::remove_all(path, ignored);
        }
    };
    // Made at the first call and removed at normal exit; an empty name gives the folder itself
    // with its trailing slash.
    static const Folder folder;
    return folder.path + name;
}

std::string pseudoTerminalMissing() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return std::string("no pseudo-terminal here: posix_openpt: ") + std::strerror(errno);
    }
    std::string why;
    const char *name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        why = std::string("no pseudo-terminal here: grantpt, unlockpt or ptsname: ") + std::strerror(errno);
    } else {
        // The master can open while the terminal's own path does not, so that side is tried too;
        // an empty result means both work.
        const int terminal = open(name, O_RDWR | O_NOCTTY);
        if (terminal < 0) {
            why = std::string("no pseudo-terminal here: ") + name + ": " + std::strerror(errno) +
                  " (is devpts mounted on /dev/pts?)";
        } else {
            close(terminal);
        }
    }
    close(master);
    return why;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

ProgramRun runProgram(const std::vector<std::string> &command, const ProgramOptions &options) {
    // Everything the child needs is made before the fork: it only calls what is safe there.
    std::vector<std::string> words = command;
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = options.env;

    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        throw std::runtime_error("pipe");
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal: a prompt has none to ask on
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(options.mergeErr ? out[1] : err[1], 2);
        // The originals go once duplicated; a child that kept in[1] would never see the end of its
        // own input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        for (std::string &e : env) {
            putenv(e.data());
        }
        if (options.inChild) {
            options.inChild();
        }
        execvp(argv[0], argv.data());
        // _exit skips static destructors, so a failed exec does not delete the parent's scratch
        // folder.
        _exit(127);
    }
    close(in[0]);
    // readAll sees the end of a pipe only when every write end is closed, so the parent drops its
    // copies.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) {
            close(fd);
        }
        throw std::runtime_error("fork");
    }
    if (options.started) {
        options.started(pid);
    }
    std::thread writer([&] {
        (void)!write(in[1], options.input.data(), options.input.size());
        close(in[1]);
    });
    ProgramRun run;
    // Both outputs are drained at once: a child blocked on a full stderr pipe might otherwise
    // never close stdout.
    std::thread errReader([&] { run.err = readAll(err[0]); });
    run.out = readAll(out[0]);
    errReader.join();
    writer.join();
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, as a shell reports it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

} // namespace orlo::test
