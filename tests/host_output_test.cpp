// What orlo-sync writes, and where: a closed or broken standard output, file names in JSON,
// reply texts under one rule in every output, masked URIs, the exit status of a mixed run.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OrloSyncProgram.h"
#include "TestDatabase.h"

using orlo::test::args;
using orlo::test::connection;
using orlo::test::fileText;
using orlo::test::orloSync;
using orlo::test::ProgramOptions;
using orlo::test::ProgramRun;
using orlo::test::replacedOnce;
using orlo::test::sampleReply;
using orlo::test::scratchFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The topology sample with its first stream address and first device label replaced.
std::string topologyWith(const std::string &uri, const std::string &label = "Car 1 camera 1") {
    std::string text = replacedOnce(fileText(sampleReply("topology.json")),
                                    "rtsp://10.17.1.11:554/Streaming/Channels/101?transportmode=unicast", uri);
    return replacedOnce(text, "\"label\": \"Car 1 camera 1\"", "\"label\": \"" + label + "\"");
}

class OrloSyncOutput : public orlo::test::DatabaseTest {};

// Reports that have nowhere to go end the run with 74 and say what was stored, and the
// replies are stored all the same; a closed standard output never lends its number to the database connection.
TEST_F(OrloSyncOutput, ClosedOrBrokenStandardOutputEndsWith74) {
    struct Case {
        const char *name;
        std::function<void()> inChild;
        std::string error;
    };
    const Case cases[] = {
        {"closed", [] { close(1); }, "Bad file descriptor"},
        {"a pipe whose reader is gone",
         [] {
             std::signal(SIGPIPE, SIG_DFL); // as a shell starts it; the tool ignores it itself
             int ends[2];
             if (pipe(ends) == 0) {
                 dup2(ends[1], 1);
                 close(ends[0]);
                 close(ends[1]);
             }
         },
         "Broken pipe"},
    };
    for (const Case &c : cases) {
        for (const char *output : {"--quiet", "--json", "--plan", "--check"}) {
            SCOPED_TRACE(std::string(c.name) + " " + output);
            orlo::test::resetTables();
            ProgramOptions options;
            options.inChild = c.inChild;
            const std::string topology = sampleReply("topology.json");
            ProgramRun r = orloSync(
                args(connection(), {output, "--payload", "/data", "topology", topology, topology, topology}), options);
            if (std::string(output) == "--quiet") {
                EXPECT_EQ(0, r.status) << r.err; // nothing to write, nothing lost
                EXPECT_EQ("", r.err);
            } else {
                EXPECT_EQ(74, r.status) << r.err;
                // A caller that retries on failure must know that the replies are in.
                EXPECT_EQ("orlo-sync: the report could not be written to standard output: " + c.error + "; " +
                              (std::string(output) == "--plan" || std::string(output) == "--check"
                                   ? "nothing stored"
                                   : "3 of 3 replies stored") +
                              "\n",
                          r.err);
            }
            const bool stores = std::string(output) == "--quiet" || std::string(output) == "--json";
            EXPECT_EQ(stores ? "8" : "0", orlo::test::query("SELECT COUNT(*) FROM ORLO_DB.DataSources").at(0).at(0));
        }
    }
}

// A closed standard input or error is taken by /dev/null first: neither the option file
// in memory nor the database connection gets its number, and the refusal's line goes
// nowhere. Both good replies are stored over one connection.
TEST_F(OrloSyncOutput, ClosedStandardInputOrErrorLendsItsNumberToNothing) {
    struct Case {
        int fd;
        std::vector<std::string> defaults;
    };
    const Case cases[] = {{0, {"--no-defaults"}}, {2, {"--no-defaults"}}, {0, {}}, {2, {}}};
    const std::string good = sampleReply("peak-valley.json");
    const std::string notJson = scratchFile("orlo-not-json.json", "not JSON");
    for (const Case &c : cases) {
        SCOPED_TRACE("descriptor " + std::to_string(c.fd) + (c.defaults.empty() ? "" : " --no-defaults"));
        orlo::test::resetTables();
        const std::string before = orlo::test::query("SHOW GLOBAL STATUS LIKE 'Connections'").at(0).at(1);
        ProgramOptions options;
        options.inChild = [fd = c.fd] { close(fd); };
        std::vector<std::string> args = c.defaults;
        args.insert(args.end(), {"--socket", orlo::test::serverSocket(), "--user", orlo::test::serverUser(),
                                 "--payload", "/data", "peak-valley", good, notJson, good});
        ProgramRun r = orloSync(args, options);
        const std::string after = orlo::test::query("SHOW GLOBAL STATUS LIKE 'Connections'").at(0).at(1);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_EQ("6", orlo::test::query("SELECT COUNT(*) FROM ORLO_DB.PeakValleyConfig").at(0).at(0));
        EXPECT_EQ(1, std::stoi(after) - std::stoi(before));
        if (c.fd == 2) {
            EXPECT_EQ("", r.err);
        }
    }
}

// JSON carries any file name: the bytes come back from the escapes, overlong forms of '/'
// (C0 AF, E0 80 AF) as the bytes they are. The lines show '?'.
TEST_F(OrloSyncOutput, JsonFileNamesAreLossless) {
    const std::string text = fileText(sampleReply("topology.json"));
    const std::string name = "lat\xE9n \xE2\x80\xAE\x01\xC0\xAF\xE0\x80\xAF\xC2\x9F\"q\\.json";
    const std::string file = scratchFile(name, text);
    const std::string folder = file.substr(0, file.size() - name.size());
    const std::string escaped = "lat\\udce9n \\u202e\\u0001\\udcc0\\udcaf\\udce0\\udc80\\udcaf\\u009f\\\"q\\\\.json";
    for (const char *mode : {"--check", "--plan"}) {
        SCOPED_TRACE(mode);
        ProgramRun json = orloSync(args(connection(), {mode, "--json", "--payload", "/data", "topology", file}));
        EXPECT_EQ(0, json.status) << json.err;
        EXPECT_EQ(0u, json.out.find("{\"file\":\"" + folder + escaped + "\",")) << json.out;
        ProgramRun lines = orloSync(args(connection(), {mode, "--payload", "/data", "topology", file}));
        EXPECT_EQ(0, lines.status) << lines.err;
        EXPECT_EQ(0u, lines.out.find(folder + "lat?n ????????\"q\\.json: ")) << lines.out;
    }
}

// A reply's texts look the same in the lines of the check and of the plan: masked, controls
// and overrides as '?', cut at 200 bytes with the length. JSON carries them whole and
// escaped, so that a script reads the very text that would be stored.
TEST_F(OrloSyncOutput, ReplyTextsAreCutInLinesAndWholeInJson) {
    const std::string label = "A\\u0085B\\u202eC\\u009b\\u009f\\t" + std::string(312, 'x');
    const std::string shown = "A?B?C???" + std::string(192, 'x') + "... (325 bytes)";
    const std::string whole = "A\\u0085B\\u202eC\\u009b\\u009f\\t" + std::string(312, 'x');
    const std::string reply = topologyWith("rtsp://admin:Pw-in-uri-3310@10.17.1.11:554/live", label);
    const std::string carName =
        replacedOnce(reply, "\"carName\": \"Line 3 unit 1001\"", "\"carName\": \"" + label + "\"");

    ProgramRun planLines = orloSync(args(connection(), {"--plan", "--payload", "/data", "topology"}), reply);
    ProgramRun planJson = orloSync(args(connection(), {"--plan", "--json", "--payload", "/data", "topology"}), reply);
    ProgramRun checkLines = orloSync({"--check", "--payload", "/data", "topology"}, carName);
    ProgramRun checkJson = orloSync({"--check", "--json", "--payload", "/data", "topology"}, carName);
    EXPECT_THAT(planLines.out, HasSubstr("label='" + shown + "'")) << planLines.out;
    EXPECT_THAT(planLines.out, HasSubstr("Uri='rtsp://admin:***@10.17.1.11:554/live'")) << planLines.out;
    EXPECT_THAT(planJson.out, HasSubstr("\"label\":\"" + whole + "\"")) << planJson.out;
    EXPECT_THAT(planJson.out, HasSubstr("\"Uri\":\"rtsp://admin:***@10.17.1.11:554/live\"")) << planJson.out;
    EXPECT_THAT(checkLines.out, HasSubstr("\"" + shown + "\"")) << checkLines.out;
    EXPECT_THAT(checkJson.out, HasSubstr("\"carName\":\"" + whole + "\"")) << checkJson.out;
    for (const ProgramRun *r : {&planLines, &planJson, &checkLines, &checkJson}) {
        EXPECT_EQ(0, r->status) << r->err;
        EXPECT_THAT(r->out, Not(HasSubstr("Pw-in-uri-3310")));
        EXPECT_THAT(r->out, Not(HasSubstr("\xE2\x80\xAE")));
        EXPECT_THAT(r->out, Not(HasSubstr("\xC2\x9B")));
        EXPECT_THAT(r->out, Not(HasSubstr("\xC2\x9F")));
        EXPECT_THAT(r->out, Not(HasSubstr("\t")));
    }
}

// An update whose texts differ only where the line shows '?' or past its cut: the line says
// that it changed, JSON shows both texts whole.
TEST_F(OrloSyncOutput, PlanShowsChangesTheLineCannotShow) {
    struct Case {
        const char *name;
        std::string stored, planned;
        std::string line, json;
    };
    const std::string longer(300, 'y');
    const Case cases[] = {
        {"a TAB for a control", "tab\\tx", "tab\\u0001x", "label 'tab?x': changed in characters not shown",
         R"({"column":"label","before":"tab\tx","after":"tab\u0001x"})"},
        {"past the cut", longer + "a", longer + "b", ": changed in characters not shown",
         R"({"column":"label","before":")" + longer + R"(a","after":")" + longer + R"(b"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orlo::test::resetTables();
        const std::string uri = "rtsp://10.17.1.11:554/Streaming/Channels/101?transportmode=unicast";
        ASSERT_EQ(0,
                  orloSync(args(connection(), {"--payload", "/data", "topology"}), topologyWith(uri, c.stored)).status);
        const std::string planned = topologyWith(uri, c.planned);
        ProgramRun lines = orloSync(args(connection(), {"--plan", "--payload", "/data", "topology"}), planned);
        ProgramRun json = orloSync(args(connection(), {"--plan", "--json", "--payload", "/data", "topology"}), planned);
        EXPECT_EQ(0, lines.status) << lines.err;
        EXPECT_EQ(0, json.status) << json.err;
        EXPECT_THAT(lines.out, HasSubstr(c.line)) << lines.out;
        EXPECT_THAT(json.out, HasSubstr(c.json)) << json.out;
    }
}

// A stored URI whose password alone changes: the plan says so and shows neither password.
TEST_F(OrloSyncOutput, PlanSaysThatAPasswordChanged) {
    const std::string before = topologyWith("rtsp://admin:Old-pw-5521@10.17.1.11:554/live");
    ASSERT_EQ(0, orloSync(args(connection(), {"--payload", "/data", "topology"}), before).status);
    struct Case {
        const char *name;
        std::string uri;
        std::string line, json;
    };
    const Case cases[] = {
        {"the password alone", "rtsp://admin:New-pw-7730@10.17.1.11:554/live",
         "update Uri 'rtsp://admin:***@10.17.1.11:554/live': password changed",
         R"({"column":"Uri","before":"rtsp://admin:***@10.17.1.11:554/live","after":"rtsp://admin:***@10.17.1.11:554/live","password_changed":true})"},
        {"the password and the path", "rtsp://admin:New-pw-7730@10.17.1.11:554/main",
         "update Uri 'rtsp://admin:***@10.17.1.11:554/live' -> 'rtsp://admin:***@10.17.1.11:554/main' (password "
         "changed)",
         R"({"column":"Uri","before":"rtsp://admin:***@10.17.1.11:554/live","after":"rtsp://admin:***@10.17.1.11:554/main","password_changed":true})"},
        {"the path alone", "rtsp://admin:Old-pw-5521@10.17.1.11:554/main",
         "update Uri 'rtsp://admin:***@10.17.1.11:554/live' -> 'rtsp://admin:***@10.17.1.11:554/main'\n",
         R"({"column":"Uri","before":"rtsp://admin:***@10.17.1.11:554/live","after":"rtsp://admin:***@10.17.1.11:554/main"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string after = topologyWith(c.uri);
        ProgramRun lines = orloSync(args(connection(), {"--plan", "--payload", "/data", "topology"}), after);
        ProgramRun json = orloSync(args(connection(), {"--plan", "--json", "--payload", "/data", "topology"}), after);
        EXPECT_THAT(lines.out, HasSubstr("DataSources dv_Id 5101: " + c.line)) << lines.out;
        EXPECT_THAT(json.out, HasSubstr(c.json)) << json.out;
        for (const ProgramRun *r : {&lines, &json}) {
            EXPECT_EQ(0, r->status) << r->err;
            EXPECT_THAT(r->out, Not(HasSubstr("pw-")));
        }
    }
}

// A password is masked whole whatever it holds, in the check's lines and the plan's lines
// and JSON alike; a text up to the last '@' may be masked with it, never a password shown.
TEST_F(OrloSyncOutput, PasswordsInUrisAreMaskedWhole) {
    struct Case {
        const char *name;
        std::string uri, shown;
    };
    const Case cases[] = {
        {"a password holding @", "rtsp://admin:p@ss@10.0.0.1/", "rtsp://admin:***@10.0.0.1/"},
        {"blanks and #", "rtsp://admin:my Cam#Pass 5101@10.17.1.11/live", "rtsp://admin:***@10.17.1.11/live"},
        {"blanks and @", "rtsp://admin:p@ss w@rd@10.0.0.1/", "rtsp://admin:***@10.0.0.1/"},
        {"a blank in the user", "rtsp://my admin:Pw-4410@10.0.0.1/", "rtsp://my admin:***@10.0.0.1/"},
        {"colons", "rtsp://admin:a:b:c@10.0.0.1:554/", "rtsp://admin:***@10.0.0.1:554/"},
        {"escapes", "rtsp://ad%3Amin:p%40s%20s@10.0.0.1/", "rtsp://ad%3Amin:***@10.0.0.1/"},
        {"a password holding ://", "rtsp://admin:Sec://ret99@10.17.1.11:554/live",
         "rtsp://admin:***@10.17.1.11:554/live"},
        // Which '@' ends the first password cannot be told: all up to the last is masked.
        {"two URIs", "a rtsp://u:one two@h1/x b http://v:two@h2/", "a rtsp://u:***@h2/"},
        {"a user without password", "rtsp://admin@10.0.0.1:554/", "rtsp://admin@10.0.0.1:554/"},
        {"no scheme", "admin:pw@10.0.0.1", "admin:pw@10.0.0.1"},
        {"schemes without end", "://://://x:y@z", "://:***@z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = replacedOnce(fileText(sampleReply("topology.json")),
                                               "\"carName\": \"Line 3 unit 1001\"", "\"carName\": \"" + c.uri + "\"");
        ProgramRun check = orloSync({"--check", "--payload", "/data", "topology"}, reply);
        EXPECT_EQ(0, check.status) << check.err;
        EXPECT_EQ("<stdin>: train 1001 \"" + c.shown + "\": 3 cars, 8 devices (check only, nothing stored)\n",
                  check.out);
        const std::string device = topologyWith(c.uri);
        ProgramRun lines = orloSync(args(connection(), {"--plan", "--payload", "/data", "topology"}), device);
        ProgramRun json = orloSync(args(connection(), {"--plan", "--json", "--payload", "/data", "topology"}), device);
        EXPECT_THAT(lines.out, HasSubstr("Uri='" + c.shown + "'")) << lines.out;
        EXPECT_THAT(json.out, HasSubstr("\"Uri\":\"" + c.shown + "\"")) << json.out;
    }
}

// The envelope's code, as a number or as a text, is compared with --ok-code.
TEST_F(OrloSyncOutput, EnvelopeCodeIsComparedWithTheOkCode) {
    struct Case {
        std::string code, okCode;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"\"0\"", "0", 0, ""},
        {"0", "0", 0, ""},
        {"\"200\"", "0", 1, "<stdin>: refused, nothing stored: code: the server reported \"200\", not 0: success\n"},
        {"200", "0", 1, "<stdin>: refused, nothing stored: code: the server reported 200, not 0: success\n"},
        {"\"200\"", "200", 0, ""},
        {"\"0200\"", "200", 1,
         "<stdin>: refused, nothing stored: code: the server reported \"0200\", not 200: success\n"},
    };
    const std::string topology = fileText(sampleReply("topology.json"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code + " with --ok-code " + c.okCode);
        const std::string reply = replacedOnce(topology, "\"code\": 200", "\"code\": " + c.code);
        ProgramRun r = orloSync({"--check", "--ok-code", c.okCode, "--payload", "/data", "topology"}, reply);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.err, r.err);
    }
}

// The status is the worst of the run, whatever order the failures come in.
TEST_F(OrloSyncOutput, ExitStatusIsTheWorstOfTheRun) {
    const std::string good = sampleReply("peak-valley.json");
    const std::string refused = scratchFile("orlo-refused.json", R"({"code":500,"msg":"down","data":null})");
    struct Case {
        const char *name;
        std::vector<std::string> files;
        int status;
    };
    const Case cases[] = {
        {"a failure, then a refusal", {good, refused}, 2},
        {"a refusal, then a failure", {refused, good}, 2},
        {"a failure, a refusal and a success", {good, refused, good}, 2},
        {"refusals only", {refused, refused}, 1},
    };
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfig TO ORLO_DB.PeakValleyConfigAway");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> a = {"--payload", "/data", "peak-valley"};
        a.insert(a.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(c.status, orloSync(args(connection(), a)).status);
    }
    orlo::test::query("RENAME TABLE ORLO_DB.PeakValleyConfigAway TO ORLO_DB.PeakValleyConfig");
}

// ^Z at the password prompt, under a shell's job control in miniature: orlo-sync runs in a
// process group of its own in the terminal's foreground; when it stops, the "shell" takes
// the terminal back, writes "[stopped]" on it and waits for a byte on a pipe before fg.
TEST_F(OrloSyncOutput, SuspendedAtThePasswordPromptAsksAgainWithoutEcho) {
    ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL();
    const std::string password = "Pw-after-resume-4471";
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_resume'@'localhost' IDENTIFIED BY '" + password + "'");
    orlo::test::query("GRANT ALL ON ORLO_DB.* TO 'orlo_resume'@'localhost'");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const std::string terminal = ptsname(master);
    const std::string file = scratchFile("orlo-resume.json", fileText(sampleReply("topology.json")));
    std::vector<std::string> command =
        orlo::test::orloSyncCommand({"--no-defaults", "-S", orlo::test::serverSocket(), "-u", "orlo_resume", "-p",
                                     "--payload", "/data", "topology", file});
    std::vector<char *> argv;
    for (std::string &word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    int resume[2], out[2];
    ASSERT_EQ(0, pipe(resume));
    ASSERT_EQ(0, pipe(out));
    const pid_t shell = fork();
    if (shell == 0) {
        setsid();
        int tty = open(terminal.c_str(), O_RDWR); // the controlling terminal
        std::signal(SIGTTOU, SIG_IGN);
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            tcsetpgrp(tty, getpid());
            std::signal(SIGTTOU, SIG_DFL);
            for (int fd : {master, held, tty, none, resume[0], resume[1], out[0], out[1]}) {
                close(fd);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        setpgid(job, job);
        tcsetpgrp(tty, job);
        for (;;) {
            int status = 0;
            waitpid(job, &status, WUNTRACED);
            if (!WIFSTOPPED(status)) {
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
            tcsetpgrp(tty, getpgrp());
            (void)!write(tty, "[stopped]\n", 10);
            char go;
            (void)!read(resume[0], &go, 1);
            tcsetpgrp(tty, job);
            kill(-job, SIGCONT);
        }
    }
    close(resume[0]);
    close(out[1]);
    std::string output;
    std::thread reader([&] { output = orlo::test::readAll(out[0]); });
    std::string screen;
    int status = -1;
    bool gone = false;
    const auto exited = [&] { return gone || (gone = waitpid(shell, &status, WNOHANG) == shell); };
    // A loaded machine may be slow; the bound only ends a wait that would never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto until = [&](const std::string &text, std::size_t times) {
        const auto count = [&] {
            std::size_t n = 0;
            for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) {
                ++n;
            }
            return n;
        };
        while (count() < times) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "awaited \"" << text << "\" shown " << times << " times, for 120 s";
                return false;
            }
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, 1000) > 0) {
                char buffer[256];
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) {
                    return false;
                }
                screen.append(buffer, static_cast<std::size_t>(n));
            } else if (exited()) {
                return false;
            }
        }
        return true;
    };
    const auto type = [master](const std::string &text) { (void)!write(master, text.data(), text.size()); };
    EXPECT_TRUE(until("Enter password: ", 1)) << screen;
    type("Pw-half");
    type("\x1a");
    EXPECT_TRUE(until("[stopped]", 1)) << screen;
    termios stopped{};
    tcgetattr(held, &stopped);
    EXPECT_TRUE(stopped.c_lflag & ECHO); // the shell's terminal echoes while the tool is stopped
    (void)!write(resume[1], "g", 1);
    EXPECT_TRUE(until("Enter password: ", 2)) << screen;
    type(password + "\n");
    close(resume[1]);
    while (!exited()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "awaited the end of orlo-sync, for 120 s";
            kill(shell, SIGKILL); // our own child, not reaped yet
            waitpid(shell, &status, 0);
            close(master); // hangs the terminal up, which ends the tool
            master = -1;
            break;
        }
        until("\n\n\n\n", 1); // reads what the terminal shows until the shell is gone
    }
    reader.join();
    close(out[0]);
    close(held);
    if (master >= 0) {
        close(master);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_THAT(output, HasSubstr("3 cars, 8 devices; stored in 26 statements")) << output;
    EXPECT_THAT(screen, Not(HasSubstr("Pw-"))) << screen;
    orlo::test::query("DROP USER 'orlo_resume'@'localhost'");
}

// On a terminal, standard error shows which file of how many is read; the reports stay as
// they are, and a pipe or a file gets no progress line.
TEST_F(OrloSyncOutput, ProgressLineOnATerminalOnly) {
    ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const std::string terminal = ptsname(master);
    const std::string one = sampleReply("peak-valley.json"), two = scratchFile("two\x1b[2J.json", fileText(one));
    ProgramOptions options;
    options.inChild = [&terminal] {
        int tty = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        dup2(tty, 2);
        close(tty);
    };
    const std::vector<std::string> args = {"--check", "--payload", "/data", "peak-valley", one, two};
    ProgramRun onTerminal = orloSync(args, options);
    std::string screen;
    pollfd ready{master, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0) {
        char buffer[512];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    ProgramRun onPipe = orloSync(args);
    EXPECT_EQ(0, onTerminal.status);
    const std::string shownTwo = two.substr(0, two.size() - 12) + "two?[2J.json";
    EXPECT_EQ("[1/2] " + one + "\r\n[2/2] " + shownTwo + "\r\n", screen);
    EXPECT_EQ(onPipe.out, onTerminal.out);
    EXPECT_EQ("", onPipe.err);
}

} // namespace
