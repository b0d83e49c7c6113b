// The words orlo-sync finds for an operator's usual mistakes: the input, the exit status
// and the line it prints.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OrloSyncProgram.h"
#include "PrivateServer.h"
#include "TestDatabase.h"
#include "Util/SqlConnection.h"

using orlo::test::fileText;
using orlo::test::orloSync;
using orlo::test::ProgramOptions;
using orlo::test::ProgramRun;
using orlo::test::sampleReply;
using orlo::test::scratchFile;
using ::testing::HasSubstr;

namespace {

class OrloSyncMessages : public orlo::test::DatabaseTest {};

TEST_F(OrloSyncMessages, MistakesAreSaidInWords) {
    const std::string folder = orlo::test::scratchFolder();
    scratchFile("-dash.json", fileText(sampleReply("topology.json")));
    const std::string html = "\n<!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>\n";
    const std::string openPassword = scratchFile("open-password", "\n");
    chmod(openPassword.c_str(), 0644);
    const std::vector<std::string> db = {"--socket", orlo::test::serverSocket(), "--user", orlo::test::serverUser()};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"an HTML page saved as the reply",
         {"--check", "topology"},
         html,
         1,
         "<stdin>: not JSON: an HTML page, not a reply; its first line: <!DOCTYPE html>"},
        {"a text saved as the reply",
         {"--check", "topology"},
         "Service Unavailable\x1b[2J\r\n",
         1,
         "<stdin>: not JSON: text, not a reply; its first line: Service Unavailable?[2J"},
        {"a reply cut short inside an array",
         {"--check", "--payload", "/data", "topology"},
         "{\"data\": {\"children\": [1, 2",
         1,
         "<stdin>: not JSON: the text ends at byte 27 inside an array 3 levels deep, cut short? (Missing a comma or "
         "']' after an array element.)"},
        {"a reply cut short inside an object",
         {"--check", "topology"},
         "{\"code\": 200,",
         1,
         "<stdin>: not JSON: the text ends at byte 13 inside an object, cut short? (Missing a name for object "
         "member.)"},
        {"a broken text that is not cut short",
         {"--check", "topology"},
         "{\"data\": [1,, 2]}",
         1,
         "<stdin>: not JSON: Invalid value. (at byte 12)"},
        {"a topology given as device-config",
         {"--check", "--payload", "/data", "device-config", sampleReply("topology.json")},
         "",
         1,
         sampleReply("topology.json") +
             ": refused, nothing stored: addTime: missing; this reads as a topology reply: orlo-sync --payload /data "
             "topology " +
             sampleReply("topology.json")},
        {"a device-config given as topology",
         {"--check", "--payload", "/data", "topology", "-"},
         fileText(sampleReply("device-config.json")),
         1,
         "<stdin>: refused, nothing stored: expected an object, found an array; this reads as a device-config reply: "
         "orlo-sync --payload /data device-config -"},
        {"a token given as topology, without --payload",
         {"--check", "topology", sampleReply("token.json")},
         "",
         1,
         sampleReply("token.json") +
             ": refused, nothing stored: id: missing; this reads as a token reply: orlo-sync "
             "--payload /data token " +
             sampleReply("token.json")},
        {"--payload pointing at the code",
         {"--check", "--payload", "/code", "topology", sampleReply("topology.json")},
         "",
         1,
         sampleReply("topology.json") + ": refused, nothing stored: --payload /code found the member \"code\", a "
                                        "32-bit integer, where the payload object should be; --payload /data reads "
                                        "the reply's \"data\" member"},
        {"--payload pointing at a number with a fraction",
         {"--check", "--payload", "/version", "topology"},
         "{\"code\": 200, \"version\": 1.5, \"data\": {}}",
         1,
         "<stdin>: refused, nothing stored: --payload /version found the member \"version\", a number with a "
         "fraction or an exponent, where the payload object should be; --payload /data reads the reply's \"data\" "
         "member"},
        {"a file named with a dash after the kind",
         {"--check", "topology", "-dash.json"},
         "",
         64,
         "orlo-sync: unknown option -d; to read the file -dash.json, write ./-dash.json or put -- before it"},
        {"the same, after --",
         {"--check", "--payload", "/data", "topology", "--", "-dash.json"},
         "",
         0,
         "-dash.json: train 1001"},
        {"a password file others can read",
         {db[0], db[1], db[2], db[3], "--database-password-file", openPassword, "--plan", "--payload", "/data",
          "topology", sampleReply("topology.json")},
         "",
         0,
         "orlo-sync: warning: the password file " + openPassword +
             " can be read or changed by others (mode 0644); chmod 600 " + openPassword},
        {"-V", {"-V"}, "", 0, "orlo-sync " ORLO_TEST_VERSION},
        {"--version", {"--version"}, "", 0, "orlo-sync " ORLO_TEST_VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramOptions options;
        options.input = c.input;
        options.inChild = [&folder] { (void)!chdir(folder.c_str()); };
        ProgramRun r = orloSync(c.args, options);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_THAT("\n" + r.out + r.err, HasSubstr("\n" + c.line)) << r.out << r.err;
    }
}

// A server without the database: the line names the command that loads the schema.
TEST(OrloSyncMessagesOnItsOwnServer, UnknownDatabaseSaysHowToLoadTheSchema) {
    orlo::test::PrivateServer server;
    toolkit::SqlConnection admin("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", server.socket());
    int64_t id = 0;
    toolkit::SqlConnection::Rows rows;
    admin.query(id, rows, "DROP DATABASE ORLO_DB");
    ProgramRun r = orloSync({"--no-defaults", "-S", server.socket(), "-u", orlo::test::serverUser(), "--payload",
                             "/data", "topology", sampleReply("topology.json")});
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr("database failure: Unknown database 'ORLO_DB' [mysql_real_connect]; nothing "
                                 "stored; the schema is not loaded: mariadb < " ORLO_TEST_INSTALLED_SCHEMA
                                 " loads it (with the connection options of this run)\n"))
        << r.err;
}

// No FILE and a terminal on standard input: the tool says where it reads from.
TEST(OrloSyncMessagesOnATerminal, ReadingFromTheTerminalIsSaid) {
    ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const std::string terminal = ptsname(master);
    ProgramOptions options;
    options.inChild = [&terminal] {
        int tty = open(terminal.c_str(), O_RDWR); // the controlling terminal, after setsid
        dup2(tty, 0);
        close(tty);
    };
    // Held open here, the terminal keeps what is typed before the tool opens it; a line
    // and Ctrl-D at the start of the next end the reply.
    int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    const std::string typed = "{\"code\": 200, \"data\": null}\n\x04";
    ASSERT_EQ(static_cast<ssize_t>(typed.size()), write(master, typed.data(), typed.size()));
    ProgramRun r = orloSync({"--check", "empty"}, options);
    close(held);
    close(master);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("orlo-sync: reading a reply from the terminal (standard input); end it with Ctrl-D\n", r.err);
    EXPECT_EQ("<stdin>: empty reply accepted (check only, nothing stored)\n", r.out);
}

} // namespace
