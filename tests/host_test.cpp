// orlo-sync end to end: the real binary, real replies, the private server.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestDatabase.h"

using orlo::test::Rows;

namespace {

struct HostRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs orlo-sync with `args` (under the emulator when cross-built), feeding `input` on stdin.
HostRun orloSync(const std::vector<std::string> &args, const std::string &input = "",
             const std::vector<std::string> &env = {}) {
    std::vector<std::string> command;
    for (const char *part : {ORLO_TEST_EMULATOR}) {
        if (*part) {
            command.emplace_back(part);
        }
    }
    command.emplace_back(ORLO_SYNC_PATH);
    command.insert(command.end(), args.begin(), args.end());

    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        for (const std::string &e : env) {
            putenv(const_cast<char *>(e.c_str()));
        }
        std::vector<char *> argv;
        for (std::string &c : command) {
            argv.push_back(c.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::thread writer([&] {
        (void)!write(in[1], input.data(), input.size());
        close(in[1]);
    });
    HostRun run;
    std::thread errReader([&] { run.err = slurp(err[0]); });
    run.out = slurp(out[0]);
    errReader.join();
    writer.join();
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string reply(const char *name) { return std::string(ORLO_REPLIES_DIR) + "/" + name; }

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> connection() {
    return {"--socket", orlo::test::serverSocket(), "--user", orlo::test::serverUser()};
}

std::vector<std::string> args(std::vector<std::string> head, const std::vector<std::string> &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class OrloSync : public orlo::test::DatabaseTest {
protected:
    static std::string count(const char *table) {
        return orlo::test::query(std::string("SELECT COUNT(*) FROM ORLO_DB.") + table).at(0).at(0);
    }
};

TEST_F(OrloSync, StoresATopologyFromItsEnvelope) {
    HostRun r = orloSync(args(connection(), {"--payload", "/data", "topology", reply("topology.json")}));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("train 1001 \"Line 3 unit 1001\": 3 cars, 8 devices; stored in 26 statements"))
        << r.out;
    EXPECT_EQ("1", count("TrainInfo"));
    EXPECT_EQ("3", count("CarData"));
    EXPECT_EQ("8", count("DataSources"));
}

TEST_F(OrloSync, RefusedReplyNamesTheFailingMemberAndStoresNothing) {
    std::string text = fileText(reply("topology.json"));
    std::string::size_type at = text.find("\"coZ\"");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 5, "\"coz\"");
    HostRun r = orloSync(args(connection(), {"--payload", "/data", "topology", "-"}), text);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("<stdin>: refused, nothing stored: children[0].children[0].attr.coZ: missing"))
        << r.err;
    EXPECT_NE(std::string::npos, r.out.find("CarBasicData解析失败")) << r.out;
    EXPECT_EQ("0", count("TrainInfo"));
}

TEST_F(OrloSync, ReportsParseErrorsAndGoesOnWithLaterFiles) {
    std::string bad = ::testing::TempDir() + "orlo-not-json.json";
    std::ofstream(bad) << "{\"data\": [1, 2,, 3]}";
    HostRun r = orloSync(args(connection(), {"--payload", "/data", "peak-valley", bad, reply("peak-valley.json")}));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(bad + ": not JSON: Invalid value. (at byte 15)")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("3 peak/valley periods; stored in 3 statements")) << r.out;
    EXPECT_EQ("3", count("PeakValleyConfig"));
}

TEST_F(OrloSync, ListOfEntriesIsAllOrNothing) {
    std::string text = fileText(reply("crowding-degree.json"));
    HostRun good = orloSync(args(connection(), {"--payload", "/data", "crowding-degree"}), text);
    EXPECT_EQ(0, good.status) << good.err;
    EXPECT_EQ("3", count("SystemConfig"));

    std::string::size_type at = text.rfind("\"conValue\": \"70-100\"");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 20, "\"conValue\": 70");
    HostRun bad = orloSync(args(connection(), {"--payload", "/data", "crowding-degree"}), text);
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("[2].conValue: expected a string, found a 32-bit integer")) << bad.err;
    EXPECT_EQ("3", count("SystemConfig"));
}

TEST_F(OrloSync, DatabaseFailureExitsWithTwoAndTheServerText) {
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfig TO ORLO_DB.PeakValleyConfigAway");
    HostRun r = orloSync(args(connection(), {"--payload", "/data", "peak-valley", reply("peak-valley.json")}));
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfigAway TO ORLO_DB.PeakValleyConfig");
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("database failure: Table 'ORLO_DB.PeakValleyConfig' doesn't exist "
                                            "[INSERT INTO ORLO_DB.PeakValleyConfig("))
        << r.err;
}

TEST_F(OrloSync, CheckReadsWithoutConnecting) {
    HostRun r = orloSync({"--socket", "/nonexistent/socket", "--check", "--payload", "/data", "topology",
                      reply("topology.json")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("(check only, nothing stored)")) << r.out;
}

TEST_F(OrloSync, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{}, "KIND is missing"},
        {{"trains"}, "unknown KIND trains"},
        {{"--bogus", "topology"}, "unknown option --bogus"},
        {{"--password=x", "topology"}, "a password is never given as an argument"},
        {{"-px", "topology"}, "a password is never given as an argument"},
        {{"--payload", "data", "topology"}, "not a JSON Pointer: data"},
        {{"--port", "http", "topology"}, "not a port number: http"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        HostRun r = orloSync(c.args);
        EXPECT_EQ(64, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    HostRun help = orloSync({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("Usage: orlo-sync [options] [--] KIND [FILE...]"));
}

// Nesting that a recursive parser could not survive, a million elements, and a reply over
// the stated limit: each is read or refused with its line, and the host exits normally.
TEST_F(OrloSync, DeepHugeAndOversizedRepliesAreReadOrRefused) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string million = R"({"data":{"id":"t","label":"x","attr":{},"children":[)";
    for (int i = 0; i < 1000000; ++i) {
        million += i ? ",{}" : "{}";
    }
    million += "]}}";
    const std::string topology = fileText(reply("topology.json"));
    std::string oversized = topology;
    oversized.insert(oversized.rfind('}'), ",\"pad\":\"" + std::string(64u << 20, 'x') + "\"");
    struct Case {
        const char *name;
        std::string text;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"100000 deep", "{\"data\":" + deep + "}", 1, ": refused, nothing stored: expected an object, found an array"},
        {"a million children", million, 1, ": refused, nothing stored: attr.addTime: missing"},
        {"over 64 MiB", oversized, 1, ": larger than the 64 MiB limit; not read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = ::testing::TempDir() + "orlo-large-reply.json";
        std::ofstream(file, std::ios::binary) << c.text;
        HostRun r = orloSync(args(connection(), {"--payload", "/data", "topology", file}));
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(file + c.line)) << r.err;
        std::remove(file.c_str());
    }
    EXPECT_EQ("0", count("TrainInfo"));
}

TEST_F(OrloSync, SecretsAppearInNoOutput) {
    const std::string password = "Pw-for-orlo-test-7731";
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_pw'@'localhost' IDENTIFIED BY '" + password + "'");
    orlo::test::query("GRANT ALL ON ORLO_DB.* TO 'orlo_pw'@'localhost'");
    std::string passwordFile = ::testing::TempDir() + "orlo-db-password";
    std::ofstream(passwordFile) << password << "\n";

    std::string token = fileText(reply("token.json"));
    std::string topology = fileText(reply("topology.json"));
    const std::vector<std::string> secrets = {"eyJhbGciOiJIUzI1NiJ9.example-access-token.not-a-real-signature",
                                              "example-refresh-token-0f3c9a", "Cam#Pass-5101", password};
    std::vector<HostRun> runs = {
        orloSync(args(connection(), {"--payload", "/data", "token"}), token),
        orloSync(args(connection(), {"--payload", "/data", "topology"}), topology),
        orloSync({"--socket", orlo::test::serverSocket(), "--user", "orlo_pw", "--database-password-file", passwordFile,
                  "--payload", "/data", "topology"},
                 topology),
        orloSync({"--socket", orlo::test::serverSocket(), "--user", "orlo_pw", "--payload", "/data", "topology"}, topology,
                 {"ORLO_DB_PASSWORD=wrong-" + password}),
    };
    EXPECT_EQ(0, runs[0].status);
    EXPECT_NE(std::string::npos, runs[0].out.find("authToken 62 bytes, refreshToken 28 bytes, expiration 19 bytes"))
        << runs[0].out;
    EXPECT_EQ(0, runs[1].status);
    EXPECT_EQ(0, runs[2].status) << runs[2].err;
    EXPECT_EQ(2, runs[3].status);
    EXPECT_NE(std::string::npos, runs[3].err.find("Access denied for user 'orlo_pw'@'localhost'")) << runs[3].err;
    for (const HostRun &r : runs) {
        for (const std::string &secret : secrets) {
            EXPECT_EQ(std::string::npos, r.out.find(secret)) << secret;
            EXPECT_EQ(std::string::npos, r.err.find(secret)) << secret;
        }
    }
    std::string log = fileText(std::getenv("ORLO_TEST_GENERAL_LOG"));
    for (const std::string &secret : {secrets[0], secrets[1], secrets[2]}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
    orlo::test::query("DROP USER 'orlo_pw'@'localhost'");
}

} // namespace
