// Reading under a limited address space, in a child process: a reply whose arrays hold
// far more elements than their nodes would need in memory reads false at its first bad
// element, and memory that really runs out ends the read with false, never an exception.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "NettyHttpCarInfo.h"
#include "Program.h"
#include "ReadError.h"
#include "TopologyReplies.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr char kNotEnforced[] = "not enforced";

std::size_t addressSpace() {
    unsigned long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Called through a volatile pointer, so the compiler cannot drop the probe allocation.
void *(*volatile probeAllocation)(std::size_t) = std::malloc;

// In a child: limits the address space to `limit` bytes and writes kNotEnforced to `out`
// when an allocation of the whole limit still succeeds (an emulator); true when enforced.
bool limitAddressSpace(std::size_t limit, int out) {
    const rlimit lim{limit, limit};
    void *probe = nullptr;
    if (setrlimit(RLIMIT_AS, &lim) == 0 && (probe = probeAllocation(limit)) == nullptr) {
        return true;
    }
    std::free(probe);
    (void)!write(out, kNotEnforced, sizeof kNotEnforced - 1);
    return false;
}

struct ChildEnd {
    std::string output; // what the child wrote to its pipe
    std::string status; // "exit N" or "signal N"
};

// Runs `child(pipe)` in a child process and collects what it writes to the pipe.
ChildEnd inChild(const std::function<void(int)> &child) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {"", "no pipe"};
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    ChildEnd end;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        end.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return {end.output, "no child"};
    }
    end.status = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                     : "exit " + std::to_string(WEXITSTATUS(status));
    return end;
}

struct Outcome {
    std::string result; // "true", "false", kNotEnforced, or how the child ended otherwise
    std::string path;
    std::string reason;
};

// Parses `text` in a child, limits its address space to what it uses then plus `margin`,
// and reads the reply into a fresh root.
Outcome readUnderLimit(const std::string &text, std::size_t margin) {
    const ChildEnd end = inChild([&](int out) {
        std::string report;
        {
            rapidjson::Document doc;
            doc.Parse(text.c_str(), text.size());
            if (doc.HasParseError()) {
                report = "the reply does not parse\n\n\n";
            } else if (limitAddressSpace(addressSpace() + margin, out)) {
                bool ok = false;
                bool threw = false;
                {
                    NettyHttpCarInfo root;
                    try {
                        ok = root.jsonToObject(doc);
                    } catch (const std::bad_alloc &) {
                        threw = true;
                    }
                }
                // The nodes are freed: the report has room again.
                const orlo::ReadFailure &failure = orlo::lastReadFailure();
                report = std::string(threw ? "threw std::bad_alloc"
                                     : ok  ? "true"
                                           : "false") +
                         "\n" + failure.path + "\n" + failure.reason + "\n";
            }
        }
        (void)!write(out, report.data(), report.size());
    });
    if (end.output == kNotEnforced) {
        return {kNotEnforced, "", ""};
    }
    if (end.status != "exit 0") {
        return {end.status, "", ""};
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0, stop; (stop = end.output.find('\n', start)) != std::string::npos; start = stop + 1) {
        lines.push_back(end.output.substr(start, stop - start));
    }
    if (lines.size() != 3) {
        return {"unreadable report: " + end.output, "", ""};
    }
    return {lines[0], lines[1], lines[2]};
}

std::string zeros(std::size_t count) {
    std::string text = "[";
    text.reserve(2 * count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        text += i ? ",0" : "0";
    }
    return text + "]";
}

std::string trainHead() {
    return R"({"id":"t","label":"train","attr":)" + orlo::test::trainRecordJson(4, "n", "c") + ",";
}

std::string millionZerosAsCars() { return trainHead() + R"("children":)" + zeros(1000000) + "}"; }

// `cars` cars of `devices` valid devices each.
std::string validTree(int cars, int devices) {
    std::vector<orlo::test::CarShape> shape;
    for (int c = 0; c < cars; ++c) {
        orlo::test::CarShape car{c + 1, "Car " + std::to_string(c + 1), {}};
        for (int d = 0; d < devices; ++d) {
            car.devices.push_back({c * devices + d + 1, "Device " + std::to_string(d + 1)});
        }
        shape.push_back(std::move(car));
    }
    return orlo::test::treeJson(1, shape);
}

TEST(MemoryLimit, ReadsAnswerFalseWithThePathAndNeverThrow) {
#ifdef ORLO_SANITIZED
    GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
#endif
    struct Case {
        const char *name;
        std::function<std::string()> reply;
        std::size_t margin;
        const char *result;
        const char *path; // a regular expression
        const char *reason;
    };
    const Case cases[] = {
        {"a million zeros as cars", millionZerosAsCars, 384 * kMiB, "false", R"(children\[0\])",
         "expected an object, found a 32-bit integer"},
        {"25 million zeros as one car's devices",
         [] {
             return trainHead() + R"("children":[{"id":"c","pid":"t","label":"car","attr":)" +
                    orlo::test::trainRecordJson(5, "n", "c") + R"(,"children":)" + zeros(25000000) + "}]}";
         },
         384 * kMiB, "false", R"(children\[0\]\.children\[0\])", "expected an object, found a 32-bit integer"},
        {"30000 valid devices within the limit", [] { return validTree(10, 3000); }, 384 * kMiB, "true", "", ""},
        {"a car label of 64 MiB with 32 MiB to spare",
         [] {
             return orlo::test::treeJson(1, {{1, "Car 1", {{11, "Door"}}}, {2, std::string(64 * kMiB, 'x'), {}}});
         },
         32 * kMiB, "false", R"(children\[1\]\.label)", "out of memory"},
        // Some allocation fails, wherever the limit falls: a node's room or a text.
        {"30000 valid devices in 16 MiB", [] { return validTree(10, 3000); }, 16 * kMiB, "false",
         R"(children\[\d+\](\.children\[\d+\])?(\.attr)?(\.[A-Za-z0-9]+)?)", "out of memory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = readUnderLimit(c.reply(), c.margin);
        if (outcome.result == kNotEnforced) {
            GTEST_SKIP() << "the address-space limit is not enforced here (an emulator?)";
        }
        EXPECT_EQ(c.result, outcome.result);
        EXPECT_TRUE(std::regex_match(outcome.path, std::regex(c.path))) << outcome.path;
        EXPECT_EQ(c.reason, outcome.reason);
    }
}

#ifdef ORLO_SYNC_PATH
// The host under the limit an operator's unit might set: it refuses the reply and says
// where, instead of aborting.
TEST(MemoryLimit, HostRefusesAMillionZerosUnder400MiB) {
#ifdef ORLO_SANITIZED
    GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
#endif
    const std::string file = orlo::test::scratchPath("million-zeros.json");
    { std::ofstream(file, std::ios::binary) << millionZerosAsCars(); }
    orlo::test::ProgramOptions options;
    options.mergeErr = true;
    options.inChild = [] {
        if (!limitAddressSpace(400 * kMiB, STDOUT_FILENO)) {
            _exit(0);
        }
    };
    const orlo::test::ProgramRun end = orlo::test::runProgram({ORLO_SYNC_PATH, "--check", "topology", file}, options);
    std::remove(file.c_str());
    if (end.out == kNotEnforced) {
        GTEST_SKIP() << "the address-space limit is not enforced here (an emulator?)";
    }
    EXPECT_EQ(1, end.status);
    EXPECT_EQ(file + ": refused, nothing stored: children[0]: expected an object, found a 32-bit integer\n", end.out);
}
#endif

} // namespace
