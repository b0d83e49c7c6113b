// orlo-sync end to end: the real binary, real replies, the private server.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "CommandLine.h"
#include "Kinds.h"
#include "OrloSyncProgram.h"
#include "PrivateServer.h"
#include "Program.h"
#include "TestDatabase.h"
#include "Text.h"
#include "TopologyReplies.h"

using orlo::test::args;
using orlo::test::connection;
using orlo::test::orloSync;
using orlo::test::orloSyncOnTerminal;
using orlo::test::Rows;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using HostRun = orlo::test::ProgramRun;

class OrloSync : public orlo::test::DatabaseTest {
protected:
    static std::string count(const char *table) {
        return orlo::test::query(std::string("SELECT COUNT(*) FROM ORLO_DB.") + table).at(0).at(0);
    }
};

TEST_F(OrloSync, StoresATopologyFromItsEnvelope) {
    HostRun r =
        orloSync(args(connection(), {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")}));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("train 1001 \"Line 3 unit 1001\": 3 cars, 8 devices; stored in 26 statements"))
        << r.out;
    EXPECT_EQ("1", count("TrainInfo"));
    EXPECT_EQ("3", count("CarData"));
    EXPECT_EQ("8", count("DataSources"));
}

TEST_F(OrloSync, RefusedReplyNamesTheFailingMemberAndStoresNothing) {
    std::string text = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    std::string::size_type at = text.find("\"coZ\"");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 5, "\"coz\"");
    HostRun r = orloSync(args(connection(), {"--payload", "/data", "topology", "-"}), text);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("<stdin>: refused, nothing stored: children[0].children[0].attr.coZ: missing"))
        << r.err;
    // The library's own line goes with the refusal, never among the reports.
    EXPECT_THAT(r.err, HasSubstr("CarBasicData解析失败")) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("0", count("TrainInfo"));
}

TEST_F(OrloSync, ReportsParseErrorsAndGoesOnWithLaterFiles) {
    std::string bad = orlo::test::scratchPath("orlo-not-json.json");
    std::ofstream(bad) << "{\"data\": [1, 2,, 3]}";
    HostRun r = orloSync(
        args(connection(), {"--payload", "/data", "peak-valley", bad, orlo::test::sampleReply("peak-valley.json")}));
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr(bad + ": not JSON: no JSON value here (at byte 15)")) << r.err;
    EXPECT_THAT(r.out, HasSubstr("3 peak/valley periods; stored in 3 statements")) << r.out;
    EXPECT_EQ("3", count("PeakValleyConfig"));
}

TEST_F(OrloSync, ListOfEntriesIsAllOrNothing) {
    std::string text = orlo::test::fileText(orlo::test::sampleReply("crowding-degree.json"));
    HostRun good = orloSync(args(connection(), {"--payload", "/data", "crowding-degree"}), text);
    EXPECT_EQ(0, good.status) << good.err;
    EXPECT_EQ("3", count("SystemConfig"));

    std::string::size_type at = text.rfind("\"conValue\": \"70-100\"");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 20, "\"conValue\": 70");
    HostRun bad = orloSync(args(connection(), {"--payload", "/data", "crowding-degree"}), text);
    EXPECT_EQ(1, bad.status);
    EXPECT_THAT(bad.err, HasSubstr("[2].conValue: expected a string, found a 32-bit integer")) << bad.err;
    EXPECT_EQ("3", count("SystemConfig"));
}

TEST_F(OrloSync, DatabaseFailureExitsWithTwoAndTheServerText) {
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfig TO ORLO_DB.PeakValleyConfigAway");
    HostRun r = orloSync(
        args(connection(), {"--payload", "/data", "peak-valley", orlo::test::sampleReply("peak-valley.json")}));
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfigAway TO ORLO_DB.PeakValleyConfig");
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr("database failure: Table 'ORLO_DB.PeakValleyConfig' doesn't exist "
                                 "[INSERT INTO ORLO_DB.PeakValleyConfig("));
}

TEST_F(OrloSync, CheckReadsWithoutConnecting) {
    HostRun r = orloSync({"--socket", "/nonexistent/socket", "--check", "--payload", "/data", "topology",
                          orlo::test::sampleReply("topology.json")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("(check only, nothing stored)")) << r.out;
}

TEST_F(OrloSync, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "KIND is missing"},
        {{"trains"}, "unknown KIND: give " + orlo::host::kindNames()},
        {{"--bogus", "topology"}, "unknown option --bogus"},
        {{"--password=x", "topology"}, "a password is never given as an argument"},
        {{"-px", "topology"}, "a password is never given as an argument"},
        {{"-p", "Secret-9x", "topology"}, "a password is never given as an argument"},
        {{"--password", "Secret-9x", "topology"}, "a password is never given as an argument"},
        {{"topology", "-p", "Secret-9x"}, "a password is never given as an argument"},
        {{"--check", "--database-password-file", "/nonexistent/orlo-pw", "topology"},
         "cannot read the password file /nonexistent/orlo-pw: No such file or directory"},
        {{"--payload", "data", "topology"}, "not a JSON Pointer: data"},
        {{"--port", "http", "topology"}, "not a port number: http"},
        {{"--retries", "-1", "topology"}, "--retries: not a count: -1"},
        {{"--retries=many", "topology"}, "--retries: not a count: many"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        HostRun r = orloSync(c.args);
        EXPECT_EQ(64, r.status);
        EXPECT_THAT(r.err, HasSubstr(c.message)) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("Secret-9x"))) << r.err; // a misplaced password is never shown
    }
    HostRun help = orloSync({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_THAT(help.out, HasSubstr("Usage: orlo-sync [options] [--] KIND [FILE...]"));
}

// Nesting that a recursive parser could not survive, a million elements, and a reply over
// the stated limit: each is read or refused with its line, and the host exits normally.
// A report that cannot reach standard output (a full disk here) fails the run, so that a
// script reading the reports never takes a lost one for a success.
TEST_F(OrloSync, ReportThatCannotBeWrittenFailsTheRun) {
    for (const std::vector<std::string> &output : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        SCOPED_TRACE(output.empty() ? "lines" : "JSON");
        orlo::test::ProgramOptions options;
        options.inChild = [] {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            close(full);
        };
        HostRun r = orlo::test::runProgram(
            orlo::test::orloSyncCommand(
                args(output, {"--check", "--payload", "/data", "topology", orlo::test::sampleReply("topology.json")})),
            options);
        EXPECT_EQ(74, r.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr("orlo-sync: the report could not be written to standard output: No space left "
                                     "on device"));
    }
}

TEST_F(OrloSync, DeepHugeAndOversizedRepliesAreReadOrRefused) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string million = R"({"data":{"id":"t","label":"x","attr":{},"children":[)";
    for (int i = 0; i < 1000000; ++i) {
        million += i ? ",{}" : "{}";
    }
    million += "]}}";
    const std::string topology = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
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
        const std::string file = orlo::test::scratchPath("orlo-large-reply.json");
        std::ofstream(file, std::ios::binary) << c.text;
        HostRun r = orloSync(args(connection(), {"--payload", "/data", "topology", file}));
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(file + c.line)) << r.err;
        std::remove(file.c_str());
    }
    EXPECT_EQ("0", count("TrainInfo"));
}

TEST_F(OrloSync, SecretsAppearInNoOutput) {
    const std::string password = "Pw-for-orlo-test-7731";
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_pw'@'localhost' IDENTIFIED BY '" + password + "'");
    orlo::test::query("GRANT ALL ON ORLO_DB.* TO 'orlo_pw'@'localhost'");
    std::string passwordFile = orlo::test::scratchPath("orlo-db-password");
    std::ofstream(passwordFile) << password << "\n";

    std::string token = orlo::test::fileText(orlo::test::sampleReply("token.json"));
    std::string topology = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    const std::vector<std::string> secrets = {"eyJhbGciOiJIUzI1NiJ9.example-access-token.not-a-real-signature",
                                              "example-refresh-token-0f3c9a", "Cam#Pass-5101", password};
    orlo::test::GeneralLog generalLog;
    std::vector<HostRun> runs = {
        orloSync(args(connection(), {"--payload", "/data", "token"}), token),
        orloSync(args(connection(), {"--payload", "/data", "topology"}), topology),
        orloSync({"--socket", orlo::test::serverSocket(), "--user", "orlo_pw", "--database-password-file", passwordFile,
                  "--payload", "/data", "topology"},
                 topology),
        orloSync({"--socket", orlo::test::serverSocket(), "--user", "orlo_pw", "--payload", "/data", "topology"},
                 topology, {"ORLO_DB_PASSWORD=wrong-" + password}),
    };
    EXPECT_EQ(0, runs[0].status);
    EXPECT_THAT(runs[0].out, HasSubstr("authToken 62 bytes, refreshToken 28 bytes, expiration 19 bytes"))
        << runs[0].out;
    EXPECT_EQ(0, runs[1].status);
    EXPECT_EQ(0, runs[2].status) << runs[2].err;
    EXPECT_EQ(2, runs[3].status);
    EXPECT_THAT(runs[3].err, HasSubstr("Access denied for user 'orlo_pw'@'localhost'")) << runs[3].err;
    for (const HostRun &r : runs) {
        for (const std::string &secret : secrets) {
            EXPECT_THAT(r.out, Not(HasSubstr(secret))) << secret;
            EXPECT_THAT(r.err, Not(HasSubstr(secret))) << secret;
        }
    }
    for (const std::string &entry : generalLog.entries()) {
        for (const std::string &secret : {secrets[0], secrets[1], secrets[2]}) {
            EXPECT_THAT(entry, Not(HasSubstr(secret))) << secret;
        }
    }
    orlo::test::query("DROP USER 'orlo_pw'@'localhost'");
}

// A URI shape with a password at [from, to) made of marker tokens between the bytes that
// make masking hard: ':', '@', '/', "://", escapes, brackets, blanks.
struct UriShape {
    std::string text;
    std::size_t from = 0, to = 0;
    std::vector<std::string> tokens; // no other part of the text, or of any output, holds one
};

// The same few hundred shapes on every run: a fixed walk through the parts' lists.
std::vector<UriShape> uriShapes() {
    const char *const before[] = {"", "see ", "a://b ", "x:y "};
    const char *const schemes[] = {"rtsp", "http", "rtmps", "a+b.c-d"};
    const char *const users[] = {"admin", "", "ad%3Amin", "my admin", "u@x", "u/x"};
    const char *const separators[] = {":", "@", "/",     "://", "%40", "%",  " ",  "#", "?",
                                      "[", "]", "@h:1/", "\"",  "\\",  "::", "@@", ""};
    const char *const hosts[] = {"10.17.1.11", "[fe80::1%25eth0]", "[2001:db8::7]", "cam-1.example", ""};
    const char *const ports[] = {"", ":554", ":8080", ":"};
    const char *const paths[] = {"", "/", "/live", "/a:b/c", "/x://y"};
    const char *const queries[] = {"", "?transportmode=unicast", "?t=a:b", "?u=v@w", "#f@g"};
    const char *const after[] = {"", " next", " and http://h2:80/x", " and rtsp://v@h3/"};
    std::vector<UriShape> shapes;
    unsigned long long state = 0x2545f4914f6cdd1dULL;
    const auto pick = [&state](std::size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((state >> 33) % n);
    };
    for (int i = 0; i < 300; ++i) {
        UriShape shape;
        shape.text = std::string(before[pick(std::size(before))]) + schemes[pick(std::size(schemes))] + "://" +
                     users[pick(std::size(users))] + ":";
        shape.from = shape.text.size();
        const std::size_t parts = 1 + pick(4);
        for (std::size_t k = 0; k < parts; ++k) {
            char token[16];
            std::snprintf(token, sizeof token, "Pq%03dk%zu", i, k);
            shape.tokens.push_back(token);
            shape.text += token;
            if (k + 1 < parts) {
                shape.text += separators[pick(std::size(separators))];
            }
        }
        shape.to = shape.text.size();
        shape.text += std::string("@") + hosts[pick(std::size(hosts))] + ports[pick(std::size(ports))] +
                      paths[pick(std::size(paths))] + queries[pick(std::size(queries))] + after[pick(std::size(after))];
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

std::string jsonEscaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    return out;
}

// Masking keeps the text before the password and after it, and nothing of the password: what
// stands before "***" begins the text and ends at or before the password, what follows ends it.
TEST(UriMasking, NoPasswordByteSurvivesAnyUriShape) {
    for (const UriShape &shape : uriShapes()) {
        SCOPED_TRACE(shape.text);
        std::vector<std::string> hidden;
        const std::string masked = orlo::host::maskCredentials(shape.text, &hidden);
        const std::size_t stars = masked.find("***");
        ASSERT_NE(std::string::npos, stars);
        const std::string head = masked.substr(0, stars), tail = masked.substr(stars + 3);
        EXPECT_LE(head.size(), shape.from);
        EXPECT_EQ(shape.text.substr(0, head.size()), head);
        EXPECT_LE(tail.size(), shape.text.size() - shape.to);
        EXPECT_EQ(shape.text.substr(shape.text.size() - tail.size()), tail);
        ASSERT_EQ(1u, hidden.size());
        EXPECT_NE(std::string::npos, hidden[0].find(shape.text.substr(shape.from, shape.to - shape.from)));
    }
}

// The same shapes through every output: the check's lines and JSON (the train's name), the
// plan's lines and JSON (a device's stream), a store's line, a refusal of the envelope whose
// message is the URI, and the failure a trigger makes of a store, whose server text and
// statement hold the stream.
TEST_F(OrloSync, NoPasswordOfAnyUriShapeInAnyOutput) {
    const std::string sample = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    const std::vector<UriShape> shapes = uriShapes();
    std::vector<std::string> files, refusals; // the latter refused by their envelope, its message the URI
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const std::string uri = jsonEscaped(shapes[i].text);
        std::string reply =
            orlo::test::replacedOnce(sample, "\"carName\": \"Line 3 unit 1001\"", "\"carName\": \"" + uri + "\"");
        reply =
            orlo::test::replacedOnce(reply, "rtsp://10.17.1.11:554/Streaming/Channels/101?transportmode=unicast", uri);
        files.push_back(orlo::test::scratchFile("orlo-uri-" + std::to_string(i) + ".json", reply));
        reply = orlo::test::replacedOnce(reply, "\"code\": 200,\n \"msg\": \"success\"",
                                         "\"code\": 500,\n \"msg\": \"" + uri + "\"");
        refusals.push_back(orlo::test::scratchFile("orlo-uri-refused-" + std::to_string(i) + ".json", reply));
    }
    const auto run = [&files](std::vector<std::string> options, const std::vector<std::string> *replies = nullptr) {
        options = args(connection(), args(options, {"--payload", "/data", "topology"}));
        replies = replies ? replies : &files;
        options.insert(options.end(), replies->begin(), replies->end());
        return orloSync(options);
    };
    std::vector<std::pair<std::string, HostRun>> runs;
    for (const char *mode : {"--check", "--plan"}) {
        runs.emplace_back(mode, run({mode}));
        runs.emplace_back(std::string(mode) + " --json", run({mode, "--json"}));
    }
    runs.emplace_back("stored", run({}));
    runs.emplace_back("envelope", run({}, &refusals));
    runs.emplace_back("envelope --json", run({"--json"}, &refusals));
    orlo::test::query("CREATE TRIGGER ORLO_DB.refuse_stream BEFORE UPDATE ON ORLO_DB.DataSources FOR EACH ROW "
                      "BEGIN DECLARE m VARCHAR(512); SET m = CONCAT('refused ', NEW.Uri); "
                      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = m; END");
    runs.emplace_back("refused", run({}));
    runs.emplace_back("refused --json", run({"--json"}));
    orlo::test::query("DROP TRIGGER ORLO_DB.refuse_stream");
    for (const auto &[name, r] : runs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.rfind("refused", 0) == 0    ? 2
                  : name.rfind("envelope", 0) == 0 ? 1
                                                   : 0,
                  r.status)
            << r.err.substr(0, 2000);
        EXPECT_THAT(r.out + r.err, HasSubstr("***"));
        for (const UriShape &shape : shapes) {
            for (const std::string &token : shape.tokens) {
                EXPECT_THAT(r.out + r.err, Not(HasSubstr(token))) << shape.text;
            }
        }
    }
}

// Minimal roots and some containers have no /etc/hosts: there the client cannot even resolve
// "localhost" for TCP, and says so, as the mariadb client does.
bool localhostResolves() {
    addrinfo *found = nullptr;
    bool resolves = getaddrinfo("localhost", nullptr, nullptr, &found) == 0;
    if (found) {
        freeaddrinfo(found);
    }
    return resolves;
}

// The variables the test run sets, emptied: only the command line and the option files speak.
const std::vector<std::string> kNoEnvironment = {
    "ORLO_DB_SOCKET=", "ORLO_DB_USER=", "ORLO_DB_HOST=", "ORLO_DB_PORT=", "ORLO_DB_PASSWORD="};

// A run with its own command line and environment, on emptied tables.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string text; // in stdout when status is 0, else in stderr
};

HostRun expectOptionCase(const OptionCase &c) {
    orlo::test::resetTables();
    HostRun r = orloSync(c.args, "", c.env);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_THAT(c.status ? r.err : r.out, HasSubstr(c.text)) << r.out << r.err;
    return r;
}

TEST_F(OrloSync, ConnectionOptionsFollowTheMariadbClient) {
    const std::string socket = orlo::test::serverSocket(), user = orlo::test::serverUser();
    const std::string topology = orlo::test::sampleReply("topology.json");
    const OptionCase cases[] = {
        {"short options",
         {"-S", socket, "-u", user, "--payload", "/data", "topology", topology},
         kNoEnvironment,
         0,
         "3 cars, 8 devices; stored in 26 statements"},
        {"values after =",
         {"--socket=" + socket, "--user=" + user, "--payload=/data", "topology", topology},
         kNoEnvironment,
         0,
         "3 cars, 8 devices; stored in 26 statements"},
        {"attached short values",
         {"-S" + socket, "-u" + user, "--payload", "/data", "topology", topology},
         kNoEnvironment,
         0,
         "3 cars, 8 devices"},
        {"the command line's socket over the environment's",
         {"-S", socket, "--payload", "/data", "topology", topology},
         {"ORLO_DB_SOCKET=/nonexistent/orlo.sock", "ORLO_DB_USER=" + user},
         0,
         "3 cars, 8 devices"},
        {"the command line's host over the environment's socket",
         {"-h", "127.0.0.1", "-P", "1", "--timeout=5", "--payload", "/data", "topology", topology},
         {"ORLO_DB_SOCKET=" + socket},
         2,
         "database failure: connecting to 127.0.0.1:1 as '" + orlo::test::serverUser() +
             "': Can't connect to server on '127.0.0.1'"},
        {"tcp asked for",
         {"--protocol=TCP", "-P", "1", "--payload", "/data", "topology", topology},
         {"ORLO_DB_SOCKET=" + socket},
         2,
         "database failure: connecting to localhost:1 as '" + orlo::test::serverUser() + "': " +
             (localhostResolves() ? "Can't connect to server on 'localhost'" : "Unknown server host 'localhost'")},
        {"-- ends the options", {"-S", socket, "--", "--check"}, {}, 64, "unknown KIND: give topology"},
        {"a flag with a value", {"--check=yes", "topology"}, {}, 64, "--check takes no value"},
        {"a value missing", {"topology", "-h"}, {}, 64, "-h needs a value"},
        {"an unknown short option", {"-x", "topology"}, {}, 64, "unknown option -x"},
        {"an unknown protocol", {"--protocol", "pipe", "topology"}, {}, 64, "--protocol: not tcp or socket: pipe"},
        {"a timeout of no seconds", {"--timeout", "0", "topology"}, {}, 64, "--timeout: not seconds (2 or more): 0"},
        {"a timeout that leaves the server no time to end a statement first",
         {"--timeout", "1", "topology"},
         {},
         64,
         "--timeout: not seconds (2 or more): 1"},
        {"a folder as the password file",
         {"--database-password-file", orlo::test::scratchPath(""), "topology"},
         {},
         64,
         "the password file " + orlo::test::scratchPath("") + " is not a regular file"},
        {"-p without a terminal",
         {"-p", "--payload", "/data", "topology", topology},
         {},
         64,
         "-p asks on a terminal and there is none"},
        {"two password sources",
         {"-p", "--database-password-file", topology, "topology"},
         {},
         64,
         "-p and --database-password-file both name a password source; give one"},
        {"a missing option file",
         {"--defaults-file=/nonexistent/orlo.cnf", "topology"},
         {},
         64,
         "cannot read the option file /nonexistent/orlo.cnf: No such file or directory"},
        {"option files both named and refused",
         {"--no-defaults", "--defaults-file", topology, "topology"},
         {},
         64,
         "--no-defaults reads no option file, yet one is named"},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        expectOptionCase(c);
    }
    for (const char *help : {"-?", "--help"}) {
        HostRun r = orloSync({help});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0u, r.out.find("Usage: orlo-sync [options] [--] KIND [FILE...]")) << help;
    }
}

// The client library reads the option files: a socket, a user and a password kept there.
TEST_F(OrloSync, OptionFilesGiveWhatTheCommandLineAndTheEnvironmentLeaveOpen) {
    const std::string password = "Pw-in-option-file-4410";
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_file'@'localhost' IDENTIFIED BY '" + password + "'");
    orlo::test::query("GRANT ALL ON ORLO_DB.* TO 'orlo_file'@'localhost'");
    const std::string socket = orlo::test::serverSocket();
    const std::string client = orlo::test::scratchFile(
        "orlo-client.cnf", "[client]\nsocket=" + socket + "\nuser=orlo_file\npassword=" + password + "\n");
    const std::string group =
        orlo::test::scratchFile("orlo-group.cnf", "[client]\nsocket=/nonexistent/orlo.sock\nuser=nobody\n"
                                                  "[orlo-sync]\nsocket=" +
                                                      socket + "\nuser=orlo_file\npassword=" + password + "\n");
    const std::string wrongSocket =
        orlo::test::scratchFile("orlo-wrong.cnf", "[client]\nsocket=/nonexistent/orlo.sock\n");
    const std::string topology = orlo::test::sampleReply("topology.json");
    std::vector<std::string> empty = kNoEnvironment;
    std::vector<std::string> envSocket = {"ORLO_DB_SOCKET=" + socket, "ORLO_DB_USER=" + orlo::test::serverUser(),
                                          "ORLO_DB_PASSWORD="};
    const OptionCase cases[] = {
        {"[client] of --defaults-file",
         {"--defaults-file=" + client, "--payload", "/data", "topology", topology},
         empty,
         0,
         "3 cars, 8 devices; stored in 26 statements"},
        {"[orlo-sync] over [client]",
         {"--defaults-file", group, "--payload", "/data", "topology", topology},
         empty,
         0,
         "3 cars, 8 devices; stored in 26 statements"},
        {"--defaults-extra-file",
         {"--defaults-extra-file=" + group, "--payload", "/data", "topology", topology},
         empty,
         0,
         "3 cars, 8 devices; stored in 26 statements"},
        {"the environment over the file",
         {"--defaults-file", wrongSocket, "--payload", "/data", "topology", topology},
         envSocket,
         0,
         "3 cars, 8 devices"},
        {"the command line over the file's user",
         {"--defaults-file", client, "-u", "nobody", "--payload", "/data", "topology", topology},
         empty,
         2,
         "Access denied for user 'nobody'@'localhost'"},
        {"--no-defaults reads none",
         {"--no-defaults", "-S", socket, "-u", "orlo_file", "--payload", "/data", "topology", topology},
         empty,
         2,
         "Access denied for user 'orlo_file'@'localhost' (using password: NO)"},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        HostRun r = expectOptionCase(c);
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(password)));
    }
    orlo::test::query("DROP USER 'orlo_file'@'localhost'");
}

TEST_F(OrloSync, PasswordPromptOnTheTerminalDoesNotEcho) {
    ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL();
    const std::string password = "Pw-typed-at-prompt-2291";
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_prompt'@'localhost' IDENTIFIED BY '" + password + "'");
    orlo::test::query("GRANT ALL ON ORLO_DB.* TO 'orlo_prompt'@'localhost'");
    std::string screen;
    HostRun r = orloSyncOnTerminal({"--no-defaults", "-S", orlo::test::serverSocket(), "-u", "orlo_prompt", "-p",
                                    "--payload", "/data", "topology"},
                                   password, orlo::test::fileText(orlo::test::sampleReply("topology.json")), screen);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("3 cars, 8 devices; stored in 26 statements")) << r.out;
    EXPECT_THAT(screen, HasSubstr("Enter password: ")) << screen;
    EXPECT_THAT(screen, Not(HasSubstr(password))) << screen;
    EXPECT_EQ("3", count("CarData"));
    orlo::test::query("DROP USER 'orlo_prompt'@'localhost'");
}

// A password typed empty is the password, not a gap an option file's password fills.
TEST_F(OrloSync, AnEmptyTypedPasswordIsSentEmptyOverAnOptionFilesOne) {
    ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL();
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_empty'@'localhost'");
    orlo::test::query("GRANT ALL ON ORLO_DB.* TO 'orlo_empty'@'localhost'");
    const std::string file =
        orlo::test::scratchFile("orlo-file-password.cnf", "[client]\npassword=Pw-in-file-not-typed-6610\n");
    std::string screen;
    HostRun r = orloSyncOnTerminal({"--defaults-file=" + file, "-S", orlo::test::serverSocket(), "-u", "orlo_empty",
                                    "-p", "--payload", "/data", "topology"},
                                   "", orlo::test::fileText(orlo::test::sampleReply("topology.json")), screen);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("3 cars, 8 devices; stored in 26 statements")) << r.out;
    EXPECT_EQ("3", count("CarData"));
    orlo::test::query("DROP USER 'orlo_empty'@'localhost'");
}

// Interrupted at the prompt, the tool ends on the signal and leaves the terminal echoing.
TEST_F(OrloSync, InterruptAtThePasswordPromptGivesTheTerminalItsEchoBack) {
    ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL();
    std::string screen;
    bool echo = false;
    HostRun r = orloSyncOnTerminal({"--no-defaults", "-S", orlo::test::serverSocket(), "-p", "topology"}, "\x03",
                                   orlo::test::fileText(orlo::test::sampleReply("topology.json")), screen, &echo);
    EXPECT_EQ(128 + SIGINT, r.status) << r.err;
    EXPECT_THAT(screen, HasSubstr("Enter password: ")) << screen;
    EXPECT_TRUE(echo);
    EXPECT_EQ("0", count("CarData"));
}

// Replies that must not be stored are refused before the first statement, under --check too.
TEST_F(OrloSync, RefusesFailedEnvelopesAndTextsThatAreNotOneJsonText) {
    const std::string topology = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    const std::string carName = "\"carName\": \"Line 3 unit 1001\"";
    const std::string badUtf8 = orlo::test::replacedOnce(topology, carName, "\"carName\": \"Line 3 \xC3\x28 unit\"");
    const std::string highAlone = orlo::test::replacedOnce(
        topology, "rtsp://10.17.1.11:554/Streaming/Channels/101?transportmode=unicast", "rtsp://admin:\\ud83dX@h/");
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> options;
        std::string line;
        std::string libraryLine = ""; // the library's own, when a device fails its read
    };
    const Case cases[] = {
        {"code 500",
         R"({"code":500,"msg":"internal error","data":{}})",
         {},
         "refused, nothing stored: code: the server reported 500, not 200: internal error"},
        {"code 401 with no data",
         R"({"code":401,"msg":"token expired","data":null})",
         {},
         "refused, nothing stored: code: the server reported 401, not 200: token expired"},
        {"200 where another code means success",
         topology,
         {"--ok-code", "0"},
         "refused, nothing stored: code: the server reported 200, not 0: success"},
        {"a code that is no number",
         orlo::test::replacedOnce(topology, "\"code\": 200", "\"code\": true"),
         {},
         "refused, nothing stored: code: expected an integer"},
        {"invalid UTF-8",
         badUtf8,
         {},
         "not JSON: bytes that are not UTF-8 in the text of /data/attr/carName (at byte " +
             std::to_string(badUtf8.find('\xC3')) + ")"},
        {"the high half of a surrogate pair alone, by its escape",
         highAlone,
         {},
         "not JSON: a \\u escape of half a surrogate pair in the text of /data/children/0/children/0/attr/stream (at "
         "byte " +
             std::to_string(highAlone.find("\\ud83d")) + ")"},
        {"half a surrogate pair, by its escape",
         orlo::test::replacedOnce(topology, "rtsp://10.17.1.11:554/Streaming/Channels/101?transportmode=unicast",
                                  "rtsp://admin:\\udcffCrEt@10.17.1.11/live"),
         {},
         "refused, nothing stored: children[0].children[0].attr.stream: a \\u escape of half a surrogate pair",
         "CarBasicData解析失败\n"},
        {"a NUL byte and more after the text",
         topology + std::string(1, '\0') + "{\"more\":1}",
         {},
         "not JSON: a NUL byte; the reply must be the JSON text alone (at byte " + std::to_string(topology.size()) +
             ")"},
        {"a stray BF", "\xBF" + topology, {}, "not JSON: stray bytes of a byte-order mark (at byte 0)"},
        {"a stray BB BF", "\xBB\xBF" + topology, {}, "not JSON: stray bytes of a byte-order mark (at byte 0)"},
        {"a stray EF BF", "\xEF\xBF" + topology, {}, "not JSON: stray bytes of a byte-order mark (at byte 0)"},
        {"no cars",
         orlo::test::replacedOnce(topology, "\"children\": [", "\"children\": [], \"was\": ["),
         {},
         "refused, nothing stored: children: no cars; storing it would delete every car row and mark every "
         "device removed (--allow-empty-topology stores it)"},
    };
    for (bool check : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (check ? " (--check)" : ""));
            std::vector<std::string> a = args(connection(), c.options);
            if (check) {
                a.push_back("--check");
            }
            HostRun r = orloSync(args(a, {"--payload", "/data", "topology"}), c.text);
            EXPECT_EQ(1, r.status) << r.out;
            EXPECT_EQ(c.libraryLine + "<stdin>: " + c.line + "\n", r.err);
            EXPECT_EQ("0", count("TrainInfo"));
        }
    }
    HostRun bom = orloSync(args(connection(), {"--payload", "/data", "topology"}), "\xEF\xBB\xBF" + topology);
    EXPECT_EQ(0, bom.status) << bom.err;
    EXPECT_EQ("8", count("DataSources"));
}

TEST_F(OrloSync, EmptyTopologyIsStoredOnlyWhenAllowed) {
    const std::string topology = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    ASSERT_EQ(0, orloSync(args(connection(), {"--payload", "/data", "topology"}), topology).status);
    const std::string empty = orlo::test::replacedOnce(topology, "\"children\": [", "\"children\": [], \"was\": [");
    HostRun refused = orloSync(args(connection(), {"--payload", "/data", "topology"}), empty);
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("3", count("CarData"));
    EXPECT_EQ("0", orlo::test::query("SELECT COUNT(*) FROM ORLO_DB.DataSources WHERE Del = 1").at(0).at(0));

    HostRun allowed = orloSync(args(connection(), {"--allow-empty-topology", "--payload", "/data", "topology"}), empty);
    EXPECT_EQ(0, allowed.status) << allowed.err;
    EXPECT_THAT(allowed.out, HasSubstr("train 1001 \"Line 3 unit 1001\": 0 cars, 0 devices")) << allowed.out;
    EXPECT_EQ("0", count("CarData"));
    EXPECT_EQ("8", orlo::test::query("SELECT COUNT(*) FROM ORLO_DB.DataSources WHERE Del = 1").at(0).at(0));
}

TEST_F(OrloSync, ForgottenPayloadPointerIsSuggested) {
    HostRun r = orloSync(args(connection(), {"crowding-degree", orlo::test::sampleReply("crowding-degree.json")}));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(orlo::test::sampleReply("crowding-degree.json") +
                  ": refused, nothing stored: addTime: missing; the reply has a \"data\" member: --payload /data "
                  "reads it\n",
              r.err);
}

TEST_F(OrloSync, ReportsSayWhatChangedInWords) {
    ASSERT_EQ(0,
              orloSync(args(connection(), {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")}))
                  .status);
    const std::string config = orlo::test::replacedOnce(
        orlo::test::fileText(orlo::test::sampleReply("device-config.json")), "\"dvId\": 5203", "\"dvId\": 9903");
    const std::string configFile = orlo::test::scratchFile("orlo-device-config.json", config);
    const std::string one =
        orlo::test::scratchFile("orlo-null-data.json", R"({"code":200,"msg":"success","data":null})");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"rows changed and dvIds without a row",
         {"--payload", "/data", "device-config", configFile},
         0,
         configFile + ": 4 device configurations: 3 rows changed, no row for dvId 9903; stored in 4 statements, ",
         ""},
        {"the same again changes nothing",
         {"--payload", "/data", "device-config", configFile},
         0,
         configFile + ": 4 device configurations: 0 rows changed, no row for dvId 9903; stored in 4 statements, ",
         ""},
        {"one entry",
         {"--payload", "/data/0", "crowding-degree", orlo::test::sampleReply("crowding-degree.json")},
         0,
         orlo::test::sampleReply("crowding-degree.json") + ": 1 crowding-degree entry; stored in 1 statement, ",
         ""},
        {"several files, one summary",
         {"--payload", "/data", "peak-valley", orlo::test::sampleReply("peak-valley.json"), one,
          orlo::test::sampleReply("peak-valley.json")},
         1,
         orlo::test::sampleReply("peak-valley.json") + ": 3 peak/valley periods; stored in 3 statements, ",
         one + ": refused, nothing stored: expected an object, found null\n3 replies: 2 stored, 1 refused\n"},
        {"--quiet: a success says nothing",
         {"--quiet", "--payload", "/data", "peak-valley", orlo::test::sampleReply("peak-valley.json"),
          orlo::test::sampleReply("peak-valley.json")},
         0,
         "",
         ""},
        {"--quiet: failures and the summary",
         {"--quiet", "--payload", "/data", "peak-valley", one, orlo::test::sampleReply("peak-valley.json")},
         1,
         "",
         one + ": refused, nothing stored: expected an object, found null\n2 replies: 1 stored, 1 refused\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostRun r = orloSync(args(connection(), c.args));
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.out.empty()) {
            EXPECT_EQ("", r.out);
        } else {
            EXPECT_EQ(0u, r.out.find(c.out)) << r.out;
        }
        EXPECT_EQ(c.err, r.err);
    }
}

// One JSON object per reply on standard output, whatever the library prints there.
TEST_F(OrloSync, JsonReportsOneObjectPerReply) {
    const std::string topology = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    const std::string broken =
        orlo::test::scratchFile("orlo-broken-device.json", orlo::test::replacedOnce(topology, "\"coZ\"", "\"coz\""));
    const std::string notJson = orlo::test::scratchFile("orlo-not-json.json", "{\"data\": [1,,2]}");
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfig TO ORLO_DB.PeakValleyConfigAway");
    HostRun pv = orloSync(args(
        connection(), {"--json", "--payload", "/data", "peak-valley", orlo::test::sampleReply("peak-valley.json")}));
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfigAway TO ORLO_DB.PeakValleyConfig");
    HostRun r = orloSync(args(connection(), {"--json", "--payload", "/data", "topology",
                                             orlo::test::sampleReply("topology.json"), broken, notJson}));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(2, pv.status);
    EXPECT_THAT(r.err, HasSubstr("CarBasicData解析失败")) << r.err;

    std::vector<rapidjson::Document> objects;
    std::string lines = r.out + pv.out;
    for (std::string::size_type at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        objects.emplace_back();
        objects.back().Parse(lines.c_str() + at, end - at);
        ASSERT_FALSE(objects.back().HasParseError()) << lines.substr(at, end - at);
    }
    ASSERT_EQ(4u, objects.size()) << lines;
    const auto text = [](const rapidjson::Value &v, const char *name) {
        return v[name].IsString() ? std::string(v[name].GetString()) : std::string("(not a string)");
    };
    const rapidjson::Document &stored = objects[0], &refused = objects[1], &garbled = objects[2], &failed = objects[3];
    EXPECT_EQ(orlo::test::sampleReply("topology.json"), text(stored, "file"));
    EXPECT_EQ("topology", text(stored, "kind"));
    EXPECT_EQ("stored", text(stored, "outcome"));
    EXPECT_EQ(1001, stored["read"]["train"].GetInt64());
    EXPECT_EQ("Line 3 unit 1001", text(stored["read"], "carName"));
    EXPECT_EQ(3, stored["read"]["cars"].GetInt64());
    EXPECT_EQ(8, stored["read"]["devices"].GetInt64());
    EXPECT_EQ(26, stored["statements"].GetInt());
    EXPECT_TRUE(stored["ms"].IsNumber());
    EXPECT_TRUE(stored["refusal"].IsNull());
    EXPECT_TRUE(stored["server_error"].IsNull());

    EXPECT_EQ(broken, text(refused, "file"));
    EXPECT_EQ("refused", text(refused, "outcome"));
    EXPECT_EQ("children[0].children[0].attr.coZ", text(refused["refusal"], "path"));
    EXPECT_EQ("missing", text(refused["refusal"], "reason"));
    EXPECT_EQ(0, refused["statements"].GetInt());

    EXPECT_EQ("", text(garbled["refusal"], "path"));
    EXPECT_EQ("not JSON: no JSON value here", text(garbled["refusal"], "reason"));
    EXPECT_EQ(12, garbled["refusal"]["offset"].GetInt64());

    EXPECT_EQ("database-failure", text(failed, "outcome"));
    EXPECT_EQ(1146, failed["server_error"]["number"].GetInt());
    EXPECT_EQ("Table 'ORLO_DB.PeakValleyConfig' doesn't exist", text(failed["server_error"], "text"));
    EXPECT_EQ(0u, text(failed["server_error"], "statement").find("INSERT INTO ORLO_DB.PeakValleyConfig("));
}

// A device insert refused by the server: the statement and the server's text quote the
// camera's URI, whose password is masked wherever the tool prints them.
TEST_F(OrloSync, CredentialsInUrisAreMaskedAndReplyTextsCutAndEscaped) {
    orlo::test::query("CREATE TRIGGER ORLO_DB.refuse_device BEFORE INSERT ON ORLO_DB.DataSources FOR EACH ROW "
                      "BEGIN DECLARE m VARCHAR(512); SET m = CONCAT('refused ', NEW.Uri); "
                      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = m; END");
    const std::string stream = "rtsp://10.17.1.11:554/Streaming/Channels/101?transportmode=unicast";
    const std::string secret = "Uri-Secret-8812";
    const std::string topology =
        orlo::test::replacedOnce(orlo::test::fileText(orlo::test::sampleReply("topology.json")), stream,
                                 "rtsp://admin:" + secret + "@10.17.1.11:554/live");
    std::vector<HostRun> runs = {orloSync(args(connection(), {"--payload", "/data", "topology"}), topology),
                                 orloSync(args(connection(), {"--json", "--payload", "/data", "topology"}), topology)};
    orlo::test::query("DROP TRIGGER ORLO_DB.refuse_device");
    for (const HostRun &r : runs) {
        EXPECT_EQ(2, r.status);
        EXPECT_THAT(r.out + r.err, HasSubstr("refused rtsp://admin:***@10.17.1.11:554/live")) << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr("INSERT INTO ORLO_DB.DataSources(")) << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr("'rtsp://admin:***@10.17.1.11:554/live'")) << r.err;
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret))) << r.out << r.err;
    }

    struct Case {
        const char *name;
        std::string carName;
        std::string shown;
    };
    const Case cases[] = {
        {"60 KiB", std::string(60 << 10, 'x'), std::string(200, 'x') + "... (61440 bytes)"},
        {"C1 controls",
         "a\xC2\x85"
         "b\xC2\x9B"
         "c",
         "a?b?c"},
        {"bidirectional overrides",
         "a\xE2\x80\xAE"
         "b\xE2\x81\xA6"
         "c\xE2\x80\xAA",
         "a?b?c?"},
        {"C0 controls and DEL", "a\x1b[2Jb\x7f", "a?[2Jb?"},
        {"a URI with a password", "see rtsp://admin:pw@cam-1/live", "see rtsp://admin:***@cam-1/live"},
        {"a cut inside a character", std::string(199, 'x') + "\xE4\xB8\xAD", std::string(199, 'x') + "... (202 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name;
        for (char ch : c.carName) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(ch));
            name += static_cast<unsigned char>(ch) < 0x20 ? std::string(escaped) : std::string(1, ch);
        }
        std::string text =
            orlo::test::replacedOnce(orlo::test::fileText(orlo::test::sampleReply("topology.json")),
                                     "\"carName\": \"Line 3 unit 1001\"", "\"carName\": \"" + name + "\"");
        HostRun r = orloSync({"--check", "--payload", "/data", "topology"}, text);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("<stdin>: train 1001 \"" + c.shown + "\": 3 cars, 8 devices (check only, nothing stored)\n", r.out);
    }
}

// A reply whose values do not fit in the memory the process may take is refused, and the
// next reply is read as usual.
TEST_F(OrloSync, ReplyTooLargeForTheMemoryLeftIsRefused) {
#ifdef ORLO_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
    if (*std::initializer_list<const char *>{ORLO_TEST_EMULATOR}.begin()[0]) {
        GTEST_SKIP() << "the emulator needs more address space than the limit";
    }
    std::string zeros = "{\"data\":[0";
    zeros.reserve(60u << 20);
    while (zeros.size() < (60u << 20)) {
        zeros += ",0";
    }
    zeros += "]}";
    const std::string big = orlo::test::scratchFile("orlo-many-values.json", zeros);
    zeros = std::string();
    HostRun r = orloSync(
        args(connection(), {"--payload", "/data", "peak-valley", big, orlo::test::sampleReply("peak-valley.json")}), "",
        {}, 256u << 20);
    std::remove(big.c_str());
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ(big + ": not enough memory to read it\n2 replies: 1 stored, 1 refused\n", r.err);
    EXPECT_EQ(
        0u, r.out.find(orlo::test::sampleReply("peak-valley.json") + ": 3 peak/valley periods; stored in 3 statements"))
        << r.out;
    EXPECT_EQ("3", count("PeakValleyConfig"));
}

// A statement the server holds back (behind a named lock or a row lock another session
// keeps) is ended by the server before the --timeout, with the server's error, and nothing
// of it is applied once the lock goes.
TEST_F(OrloSync, TheServerEndsAHeldBackStatementBeforeTheTimeoutAndAppliesNothingOfIt) {
    struct Case {
        const char *name;
        std::vector<std::string> hold, release;
        std::string error;
        bool endedByServer; // before the tool gave up
    };
    // MySQL ends no write by itself: the tool gives up first and says the insert may have been
    // applied; the server ends it once it sees the client gone, and the transaction rolls back.
    const Case cases[] = {
        {"a named lock in a trigger",
         {"SELECT GET_LOCK('orlo_hold', 0)",
          "CREATE TRIGGER ORLO_DB.hold_period BEFORE INSERT ON ORLO_DB.PeakValleyConfig FOR EACH ROW "
          "DO GET_LOCK('orlo_hold', 120)"},
         {"DO RELEASE_LOCK('orlo_hold')", "DROP TRIGGER ORLO_DB.hold_period"},
         orlo::test::byServer(
             "Query execution was interrupted (max_statement_time exceeded)",
             "no answer from the server within the read timeout of 8 s; the statement may have been applied"),
         orlo::test::onMariaDB()},
        {"a row lock of another transaction",
         {"START TRANSACTION", "SELECT * FROM ORLO_DB.PeakValleyConfig FOR UPDATE"},
         {"COMMIT"},
         "Lock wait timeout exceeded; try restarting transaction",
         true},
    };
    const std::string inserting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                  "'INSERT INTO ORLO_DB.PeakValleyConfig%'";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        toolkit::SqlConnection holder("localhost", 0, "ORLO_DB", orlo::test::serverUser(), "", "utf8mb4",
                                      orlo::test::serverSocket());
        int64_t id = 0;
        toolkit::SqlConnection::Rows rows;
        for (const std::string &sql : c.hold) {
            holder.query(id, rows, sql);
        }
        // The server's end comes 2 s before the tool's: in time on a busy machine too.
        HostRun r = orloSync(args(connection(), {"--timeout=8", "--payload", "/data", "peak-valley",
                                                 orlo::test::sampleReply("peak-valley.json")}));
        if (c.endedByServer) {
            // None is left to go on once the lock goes.
            EXPECT_EQ("0", orlo::test::query(inserting).at(0).at(0));
        }
        for (const std::string &sql : c.release) {
            holder.query(id, rows, sql);
        }
        for (int i = 0; i < 500 && orlo::test::query(inserting).at(0).at(0) != "0"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(2, r.status);
        EXPECT_THAT(r.err, HasSubstr(": 3 peak/valley periods; database failure: " + c.error +
                                     " [INSERT INTO ORLO_DB.PeakValleyConfig("));
        EXPECT_EQ("0", count("PeakValleyConfig"));
    }
}

// A write held back by another session's table lock or global read lock (metadata locks,
// which neither the row-lock wait nor MySQL's statement limit bounds) is ended by the server
// before the --timeout with a lock wait timeout, in either mode; with the lock held past the
// retries the store fails whole, and nothing of it is applied once the lock goes.
TEST_F(OrloSync, AWriteHeldBackByATableLockFailsBeforeTheTimeoutAndIsNeverAppliedLater) {
    struct Case {
        const char *name;
        std::vector<std::string> hold;
        std::vector<std::string> options;
        std::string report; // the end of the line
    };
    const std::string lockTable = "LOCK TABLES ORLO_DB.SystemConfig WRITE";
    const std::string readLock = "FLUSH TABLES WITH READ LOCK";
    const std::string rolledBack = "; nothing stored (rolled back) after 1 retry\n";
    const std::string notApplied = "; nothing stored: 0 of 3 writes applied\n";
    const Case cases[] = {
        {"LOCK TABLES ... WRITE, in a transaction", {lockTable}, {"--retries", "1"}, rolledBack},
        {"LOCK TABLES ... WRITE, --no-transaction", {lockTable}, {"--no-transaction"}, notApplied},
        {"FLUSH TABLES WITH READ LOCK, in a transaction", {readLock}, {"--retries", "1"}, rolledBack},
        {"FLUSH TABLES WITH READ LOCK, --no-transaction", {readLock}, {"--no-transaction"}, notApplied},
    };
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                "'INSERT INTO ORLO_DB.SystemConfig%'";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        HostRun r;
        {
            orlo::test::Session holder;
            for (const std::string &sql : c.hold) {
                holder.run(sql);
            }
            r = orloSync(args(connection(), args({"--timeout=2"},
                                                 args(c.options, {"--payload", "/data", "crowding-degree",
                                                                  orlo::test::sampleReply("crowding-degree.json")}))));
            // The server let go of the write itself: none is left to go on once the lock goes.
            EXPECT_EQ("0", orlo::test::query(waiting).at(0).at(0));
            holder.run("UNLOCK TABLES");
        }
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(": 3 crowding-degree entries; database failure: Lock wait timeout exceeded; try "
                                     "restarting transaction [INSERT INTO ORLO_DB.SystemConfig("))
            << r.err;
        EXPECT_THAT(r.err, ::testing::EndsWith(c.report));
        EXPECT_EQ("0", count("SystemConfig"));
    }
}

// The demo's changed topology, planned on an account that may only read: the lines say what
// storing would do, the JSON says it to a script, and the server saw SELECTs only.
TEST_F(OrloSync, PlanOfTheDemoChangeNeedsOnlySelects) {
    ASSERT_EQ(0,
              orloSync(args(connection(), {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")}))
                  .status);
    const std::string password = "Ro-for-orlo-test-4410";
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_ro'@'localhost' IDENTIFIED BY '" + password + "'");
    orlo::test::query("GRANT SELECT ON ORLO_DB.* TO 'orlo_ro'@'localhost'");
    const std::vector<std::string> readOnly = {
        "--socket", orlo::test::serverSocket(), "--user", "orlo_ro", "--plan", "--payload", "/data", "topology"};
    const std::vector<std::string> env = {"ORLO_DB_PASSWORD=" + password};
    const std::string changed = orlo::test::fileText(orlo::test::sampleReply("topology-changed.json"));

    orlo::test::GeneralLog log;
    HostRun text = orloSync(readOnly, changed, env);
    HostRun json = orloSync(args(readOnly, {"--json"}), changed, env);
    const std::vector<std::string> statements = log.statements();
    orlo::test::query("DROP USER 'orlo_ro'@'localhost'");

    EXPECT_EQ(0, text.status) << text.err;
    const std::string times = "addTime '2026-12-01 06:00:00' -> '2026-12-15 05:30:00', updateTime '2026-12-01 "
                              "06:00:00' -> '2026-12-15 05:30:00'";
    EXPECT_EQ("<stdin>: plan only, nothing stored; storing would send 20 statements\n"
              "  TrainInfo: 1 row written unchanged\n"
              "  CarData CarId 101: update " +
                  times +
                  "\n"
                  "  CarData CarId 102: update " +
                  times +
                  "\n"
                  "  CarData CarId 103: delete (label='Car 3')\n"
                  "  DataSources dv_Id 5101: update " +
                  times +
                  "\n"
                  "  DataSources dv_Id 5102: update " +
                  times +
                  "\n"
                  "  DataSources dv_Id 5201: update " +
                  times +
                  "\n"
                  "  DataSources dv_Id 5202: update " +
                  times +
                  "\n"
                  "  DataSources dv_Id 5203: update " +
                  times +
                  "\n"
                  "  DataSources dv_Id 5301: move to car 102 (from car 103); update PId 'car-103' -> 'car-102', "
                  "label 'Car 3 camera 1' -> 'Car 2 camera 4 (moved from car 3)', " +
                  times +
                  "\n"
                  "  DataSources dv_Id 5103: mark Del=1 (CarId='101', label='Car 1 camera 3')\n"
                  "  DataSources dv_Id 5302: mark Del=1 (CarId='103', label='Car 3 camera 2')\n"
                  "  in all: 0 inserted, 8 updated, 1 deleted, 2 marked, 1 unchanged\n",
              text.out);

    EXPECT_EQ(0, json.status) << json.err;
    rapidjson::Document doc;
    doc.Parse(json.out.c_str(), json.out.size());
    ASSERT_FALSE(doc.HasParseError()) << json.out;
    EXPECT_STREQ("<stdin>", doc["file"].GetString());
    EXPECT_STREQ("topology", doc["kind"].GetString());
    EXPECT_STREQ("planned", doc["outcome"].GetString());
    EXPECT_EQ(20, doc["statements"].GetInt());
    const rapidjson::Value &removedCar = doc["tables"][1]["rows"][2];
    EXPECT_EQ(103, removedCar["key"].GetInt());
    EXPECT_STREQ("delete", removedCar["action"].GetString());
    const rapidjson::Value &moved = doc["tables"][2]["rows"][5]["changes"][0];
    EXPECT_STREQ("CarId", moved["column"].GetString());
    EXPECT_STREQ("103", moved["before"].GetString());
    EXPECT_STREQ("102", moved["after"].GetString());

    ASSERT_FALSE(statements.empty());
    // As the help says: besides the set-up of each new session, which changes that session only.
    EXPECT_THAT(orloSync({"--help"}).out, HasSubstr("it sends SELECTs only, after the session's own SET\n"
                                                    "                          NAMES and SET SESSION"));
    const std::vector<std::string> setUp = {
        "SET NAMES utf8mb4",
        orlo::test::byServer("SET SESSION max_statement_time=15, idle_transaction_timeout=22, "
                             "innodb_lock_wait_timeout=14, lock_wait_timeout=14, sql_mode=CONCAT(@@sql_mode, "
                             "',STRICT_ALL_TABLES'), autocommit=1",
                             "SET SESSION max_execution_time=15000, innodb_lock_wait_timeout=14, lock_wait_timeout=14, "
                             "sql_mode=CONCAT(@@sql_mode, ',STRICT_ALL_TABLES'), autocommit=1")};
    for (const std::string &statement : statements) {
        if (std::find(setUp.begin(), setUp.end(), statement) == setUp.end()) {
            EXPECT_EQ(0u, statement.rfind("SELECT ", 0)) << statement;
        }
    }
    EXPECT_EQ("3", count("CarData"));
}

// Texts from a reply, as a plan shows them: credentials in URIs masked, controls and
// bidirectional overrides shown as '?' like every report of the tool, a long text cut with
// its length.
TEST_F(OrloSync, PlanShowsRepliedTextsSafely) {
    std::string text = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    const std::string stream = "rtsp://10.17.1.11:554/";
    const std::string label = "\"label\": \"Car 1 camera 1\"";
    ASSERT_THAT(text, HasSubstr(stream));
    ASSERT_THAT(text, HasSubstr(label));
    text.replace(text.find(stream), stream.size(), "rtsp://admin:Cam%23Pass-5101@10.17.1.11:554/");
    text.replace(text.find(label), label.size(),
                 "\"label\": \"A\\u0085B\\u202eC\\u0007" + std::string(300, 'x') + "\"");
    HostRun r = orloSync(args(connection(), {"--plan", "--payload", "/data", "topology"}), text);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Uri='rtsp://admin:***@10.17.1.11:554/Streaming")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("label='A?B?C?" + std::string(194, 'x') + "... (309 bytes)'")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("Cam%23Pass"))) << r.out;
    EXPECT_EQ("0", count("DataSources"));
}

} // namespace

// The demo's topology with car 101 and device 5101 relabelled and device 5201's label longer
// than its column takes: the server refuses the update of 5201, half-way through the reply.
std::string partlyStorableTopology() {
    std::string text = orlo::test::fileText(orlo::test::sampleReply("topology.json"));
    text = orlo::test::replacedOnce(text, "\"label\": \"Car 1\"", "\"label\": \"Car 1 relabelled\"");
    text = orlo::test::replacedOnce(text, "\"label\": \"Car 1 camera 1\"", "\"label\": \"Car 1 camera 1 relabelled\"");
    return orlo::test::replacedOnce(text, "\"label\": \"Car 2 camera 1\"",
                                    "\"label\": \"" + std::string(70000, 'x') + "\"");
}

// The plan of that reply says what the server will refuse: a value longer than its column.
TEST_F(OrloSync, PlanSaysWhichValueIsTooLongForItsColumn) {
    ASSERT_EQ(0,
              orloSync(args(connection(), {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")}))
                  .status);
    const std::string partial = orlo::test::scratchFile("orlo-too-long.json", partlyStorableTopology());
    HostRun lines = orloSync(args(connection(), {"--plan", "--payload", "/data", "topology", partial}));
    HostRun json = orloSync(args(connection(), {"--plan", "--json", "--payload", "/data", "topology", partial}));
    EXPECT_EQ(0, lines.status) << lines.err;
    EXPECT_THAT(lines.out, HasSubstr("... (70000 bytes)'; label is 70000 bytes, more than its column takes (65535 "
                                     "bytes): the server would refuse it\n"))
        << lines.out;
    EXPECT_THAT(lines.out, ::testing::EndsWith("\n  storing would fail: the server would refuse 1 row whose value is "
                                               "too long for its column\n"));
    EXPECT_THAT(lines.out, HasSubstr("\n  DataSources dv_Id 5201: update label 'Car 2 camera 1' -> 'xxx"));
    EXPECT_EQ(0, json.status) << json.err;
    rapidjson::Document doc;
    doc.Parse(json.out.c_str(), json.out.size());
    ASSERT_FALSE(doc.HasParseError()) << json.out;
    EXPECT_TRUE(doc["would_fail"].GetBool());
    const rapidjson::Value &devices = doc["tables"][2]["rows"];
    std::string found;
    for (const rapidjson::Value &row : devices.GetArray()) {
        if (row.HasMember("too_long")) {
            found += std::to_string(row["key"].GetInt()) + " " + row["too_long"][0]["column"].GetString() + " " +
                     std::to_string(row["too_long"][0]["bytes"].GetUint64()) + " of " +
                     std::to_string(row["too_long"][0]["most"].GetUint64()) + ";";
        }
    }
    EXPECT_EQ("5201 label 70000 of 65535;", found);
}

// The plan says that storing would fail exactly when storing fails: every value sent counts,
// an earlier write of a key listed twice too, and a TEXT column's limit is in bytes.
TEST_F(OrloSync, PlanSaysStoringWouldFailExactlyWhenItDoes) {
    using orlo::test::CarShape;
    const auto repeat = [](const std::string &text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out += text;
        }
        return out;
    };
    const std::string tooLong(70000, 'x');
    struct Case {
        const char *name;
        std::vector<CarShape> cars;
        std::string tooLong;  // the plan's words, "" when it fits
        std::string row = ""; // the beginning of the plan's line for the row
    };
    const Case cases[] = {
        {"a device listed twice, the first too long",
         {{12, "Car 1", {{501, tooLong}, {502, "Aisle"}}}, {7, "Car 2", {{501, "Door"}}}},
         "'; label is 70000 bytes in an earlier write of this row, more than its column takes (65535 bytes): the "
         "server would refuse it",
         "\n  DataSources dv_Id 501: insert CarId='7', Uri='rtsp://cam-501/main', Play='0', PId='car-7', "
         "label='Door', "},
        {"a car listed twice, the first too long",
         {{12, tooLong, {{501, "Door"}}}, {12, "Car 1", {{502, "Aisle"}}}},
         "label is 70000 bytes in an earlier write of this row, more than its column takes (65535 bytes)"},
        {"65535 bytes", {{12, "Car 1", {{501, std::string(65535, 'x')}}}}, ""},
        {"65536 bytes", {{12, "Car 1", {{501, std::string(65536, 'x')}}}}, "label is 65536 bytes"},
        {"65535 bytes in 21845 characters", {{12, "Car 1", {{501, repeat("\xE4\xB8\xAD", 21845)}}}}, ""},
        {"65538 bytes in 21846 characters",
         {{12, "Car 1", {{501, repeat("\xE4\xB8\xAD", 21846)}}}},
         "label is 65538 bytes, more than its column takes (65535 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        const std::string file = orlo::test::scratchFile("orlo-plan-fails.json", orlo::test::treeJson(100, c.cars));
        HostRun lines = orloSync(args(connection(), {"--plan", "topology", file}));
        HostRun json = orloSync(args(connection(), {"--plan", "--json", "topology", file}));
        HostRun store = orloSync(args(connection(), {"--json", "topology", file}));
        EXPECT_EQ(0, lines.status) << lines.err;
        rapidjson::Document plan, stored;
        plan.Parse(json.out.c_str(), json.out.size());
        stored.Parse(store.out.c_str(), store.out.size());
        ASSERT_FALSE(plan.HasParseError()) << json.out.substr(0, 2000);
        ASSERT_FALSE(stored.HasParseError()) << store.out.substr(0, 2000);
        const bool fails = !c.tooLong.empty();
        EXPECT_EQ(fails, plan["would_fail"].GetBool());
        EXPECT_EQ(fails ? 2 : 0, store.status) << store.out.substr(0, 2000);
        EXPECT_EQ(fails ? 1406 : 0, stored["server_error"].IsObject() ? stored["server_error"]["number"].GetInt() : 0);
        if (fails) {
            EXPECT_THAT(lines.out, HasSubstr(c.tooLong)) << lines.out.substr(0, 2000);
            EXPECT_THAT(lines.out, HasSubstr(c.row)) << lines.out.substr(0, 2000);
            EXPECT_THAT(lines.out, HasSubstr("\n  storing would fail: the server would refuse 1 row whose value"));
        } else {
            EXPECT_THAT(lines.out, Not(HasSubstr("would refuse"))) << lines.out.substr(0, 2000);
        }
    }
}

TEST_F(OrloSync, StatementRefusedMidReplyStoresNothingOrSaysHowMuchWasApplied) {
    const std::string partial = orlo::test::scratchFile("orlo-partial.json", partlyStorableTopology());
    // The refused statement as the report shows it: its first 400 bytes.
    const std::string refused = "UPDATE ORLO_DB.DataSources SET ";
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string kept;
        int statements;
        int applied;
        bool transaction;
    };
    const Case cases[] = {
        // In a transaction a level's lookups go before its writes: the train's 2, the cars' 7,
        // the 8 device lookups and 3 device writes ran before the refused one.
        {"in a transaction", {}, "; nothing stored (rolled back)", 20, 0, true},
        // 16 statements ran; of them the writes: the train, the 3 cars, the DELETE and 3 devices.
        {"--no-transaction", {"--no-transaction"}, "; partly stored: 8 of 14 writes applied", 16, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        ASSERT_EQ(0, orloSync(args(connection(),
                                   {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")}))
                         .status);
        const std::vector<orlo::test::TableRows> before = orlo::test::snapshot();

        HostRun text = orloSync(args(connection(), args(c.options, {"--payload", "/data", "topology", partial})));
        EXPECT_EQ(2, text.status);
        EXPECT_EQ("", text.out);
        const std::string head = partial +
                                 ": train 1001 \"Line 3 unit 1001\": 3 cars, 8 devices; database failure: "
                                 "Data too long for column 'label' at row 1 [" +
                                 refused;
        EXPECT_EQ(0u, text.err.find(head)) << text.err;
        EXPECT_THAT(text.err, ::testing::EndsWith("]" + c.kept + "\n"));
        if (c.transaction) {
            EXPECT_EQ("", orlo::test::difference(before, orlo::test::snapshot()));
        } else {
            EXPECT_EQ((Rows{{"Car 1 relabelled"}}),
                      orlo::test::query("SELECT label FROM ORLO_DB.CarData WHERE CarId = 101"));
            EXPECT_EQ((Rows{{"Car 1 camera 1 relabelled"}}),
                      orlo::test::query("SELECT label FROM ORLO_DB.DataSources WHERE dv_Id = 5101"));
        }

        orlo::test::resetTables();
        ASSERT_EQ(0, orloSync(args(connection(),
                                   {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")}))
                         .status);
        HostRun json =
            orloSync(args(connection(), args(c.options, {"--json", "--payload", "/data", "topology", partial})));
        EXPECT_EQ(2, json.status);
        rapidjson::Document doc;
        doc.Parse(json.out.c_str());
        ASSERT_FALSE(doc.HasParseError()) << json.out;
        EXPECT_EQ(c.statements, doc["statements"].GetInt());
        EXPECT_EQ(c.applied, doc["applied"].GetInt());
        EXPECT_FALSE(doc.HasMember("applied_at_most"));
        EXPECT_EQ(c.transaction, doc["transaction"].GetBool());
        EXPECT_EQ(1406, doc["server_error"]["number"].GetInt());
        EXPECT_EQ(0, doc["retries"].GetInt());
    }
}

// The demo's change stored while another session holds the train's row; with --timeout=2 the
// session's lock waits end after a second: a lock wait timeout (1205) is retried in a
// transaction, never without one.
TEST_F(OrloSync, LockWaitTimeoutIsRetriedOnlyInATransaction) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool releaseAtSecondAttempt;
        int status;
        std::string report; // the end of its line
        std::string held = "TrainInfo WHERE carId = 1001";
    };
    const std::string file = orlo::test::sampleReply("topology-changed.json");
    const std::string failure = file + ": train 1001 \"Line 3 unit 1001\": 2 cars, 6 devices; database failure: "
                                       "Lock wait timeout exceeded; try restarting transaction [";
    const Case cases[] = {
        {"--retries 2, the row held throughout",
         {"--retries", "2"},
         false,
         2,
         failure +
             "SELECT * FROM ORLO_DB.TrainInfo WHERE carId='1001']; nothing stored (rolled back) after 2 retries\n"},
        {"--retries 0",
         {"--retries", "0"},
         false,
         2,
         failure + "SELECT * FROM ORLO_DB.TrainInfo WHERE carId='1001']; nothing stored (rolled back)\n"},
        {"the row let go once the second attempt waits", {}, true, 0, "after 1 retry\n"},
        // In the middle of the device lookups sent together, with more on their way behind it.
        {"--retries 1, a device's row held throughout",
         {"--retries", "1"},
         false,
         2,
         failure +
             "SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='5201']; nothing stored (rolled back) after 1 retry\n",
         "DataSources WHERE dv_Id = 5201"},
        {"--no-transaction",
         {"--no-transaction"},
         false,
         2,
         failure + "UPDATE ORLO_DB.TrainInfo SET carCode='T1001',carName='Line 3 unit 1001',enableFlag='1' WHERE "
                   "carId='1001']; nothing stored: 0 of 11 writes applied\n"},
    };
    orlo::test::Session holder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        ASSERT_EQ(0, orloSync(args(connection(),
                                   {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")}))
                         .status);
        holder.run("START TRANSACTION");
        holder.run("SELECT * FROM ORLO_DB." + c.held + " FOR UPDATE");
        orlo::test::GeneralLog log;
        auto store = std::async(std::launch::async, [&c, &file] {
            return orloSync(
                args(connection(), args({"--timeout=2"}, args(c.options, {"--payload", "/data", "topology", file}))));
        });
        if (c.releaseAtSecondAttempt) {
            std::size_t attempts = 0;
            for (int i = 0; i < 500 && attempts < 2; ++i) {
                attempts = 0;
                for (const std::string &statement : log.statements()) {
                    attempts += statement == "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(2u, attempts);
            holder.run("ROLLBACK");
        }
        const HostRun r = store.get();
        if (!c.releaseAtSecondAttempt) {
            holder.run("ROLLBACK");
        }
        EXPECT_EQ(c.status, r.status) << r.err;
        const std::string &line = c.status ? r.err : r.out;
        EXPECT_THAT(line, ::testing::EndsWith(c.report));
        if (c.status == 0) {
            EXPECT_THAT(line, HasSubstr(": 2 cars, 6 devices; stored in 20 statements, "));
        }
    }
}

namespace {

// On a server whose own sql_mode is not strict, a value longer than its column fails the
// store as on any other, instead of being cut and reported stored.
TEST(OrloSyncOnItsOwnServer, AValueTooLongForItsColumnFailsWhateverTheServersMode) {
    const std::string reply =
        orlo::test::replacedOnce(orlo::test::fileText(orlo::test::sampleReply("topology.json")),
                                 "\"label\": \"Car 1 camera 1\"", "\"label\": \"" + std::string(70000, 'x') + "\"");
    orlo::test::PrivateServer server({"--sql-mode="});
    server.initPool();
    for (const char *mode : {"", "NO_BACKSLASH_ESCAPES"}) {
        SCOPED_TRACE(std::string("sql_mode '") + mode + "'");
        orlo::test::query(std::string("SET GLOBAL sql_mode='") + mode + "'");
        orlo::test::resetTables();
        for (const char *transaction : {"", "--no-transaction"}) {
            SCOPED_TRACE(transaction);
            std::vector<std::string> store = {"--no-defaults",          "--socket",  server.socket(), "--user",
                                              orlo::test::serverUser(), "--payload", "/data",         "topology"};
            if (*transaction) {
                store.insert(store.begin(), transaction);
            }
            const HostRun r = orloSync(store, reply);
            EXPECT_EQ(2, r.status) << r.err;
            EXPECT_THAT(r.err, HasSubstr("; database failure: Data too long for column 'label' at row 1 [INSERT INTO "
                                         "ORLO_DB.DataSources("))
                << r.err;
        }
        orlo::test::Session session(server.socket());
        EXPECT_EQ(Rows{{"0"}}, session.run("SELECT COUNT(*) FROM ORLO_DB.DataSources WHERE LENGTH(label) > 100"));
    }
}

// Without a transaction, a server lost while a write waits for a row: the tool cannot know
// whether the server applied it, and says so; the lookups are not counted as stored.
TEST(OrloSyncOnItsOwnServer, ServerLostDuringAWriteCountsItAsPerhapsApplied) {
    struct Case {
        const char *name;
        const char *held;    // the row a share lock keeps the write from
        const char *waiting; // the start of the statement that waits for it
        bool json;
        std::string report; // the end of the line, or of the JSON fields
    };
    const Case cases[] = {
        {"the cars' DELETE", "CarData WHERE CarId = 103", "DELETE FROM ORLO_DB.CarData", false,
         "; partly stored: at least 3 of 11 writes applied, perhaps 4 (the connection was lost during a write)\n"},
        {"a device's UPDATE, in JSON", "DataSources WHERE dv_Id = 5101", "UPDATE ORLO_DB.DataSources", true,
         "\"statements\":8,\"applied\":4,\"applied_at_most\":5,"},
    };
    orlo::test::PrivateServer server;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.initPool();
        orlo::test::resetTables();
        const std::vector<std::string> connection = {
            "--no-defaults",          "--socket",  server.socket(), "--user",
            orlo::test::serverUser(), "--payload", "/data",         "topology"};
        std::vector<std::string> first = connection;
        first.push_back(orlo::test::sampleReply("topology.json"));
        ASSERT_EQ(0, orloSync(first).status);
        std::future<HostRun> run;
        {
            orlo::test::Session holder(server.socket());
            holder.run("START TRANSACTION");
            holder.run(std::string("SELECT * FROM ORLO_DB.") + c.held + " LOCK IN SHARE MODE");
            std::vector<std::string> second = connection;
            second.insert(second.begin(), "--no-transaction");
            if (c.json) {
                second.insert(second.begin(), "--json");
            }
            second.push_back(orlo::test::sampleReply("topology-changed.json"));
            run = std::async(std::launch::async, [second] { return orloSync(second); });
            orlo::test::Session watcher(server.socket());
            EXPECT_EQ(Rows{{"1"}}, watcher.until("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                                 "COMMAND = 'Query' AND INSTR(INFO, '" +
                                                     std::string(c.waiting) + "') = 1",
                                                 Rows{{"1"}}));
            ASSERT_EQ(0, kill(server.pid(), SIGKILL));
        }
        const HostRun r = run.get();
        EXPECT_EQ(2, r.status) << r.err;
        if (c.json) {
            EXPECT_THAT(r.out, HasSubstr(c.report)) << r.out;
        } else {
            EXPECT_THAT(r.err, ::testing::EndsWith(c.report)) << r.err;
        }
        server.stop();
        server.start();
    }
}

} // namespace

namespace {

// The pause doubles from 50 ms and stays at 800 ms, up to the most retries --retries allows.
TEST(RetryPause, DoublesUpTo800Ms) {
    struct Case {
        int attempt;
        unsigned ms;
    };
    const Case cases[] = {{0, 50}, {1, 100}, {2, 200}, {3, 400}, {4, 800}, {5, 800}, {6, 800}, {27, 800}, {99, 800}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(c.ms, orlo::host::retryPauseMs(c.attempt));
    }
}

} // namespace
