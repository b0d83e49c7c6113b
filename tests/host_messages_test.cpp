// The words orlo-sync finds for an operator's usual mistakes: the input, the exit status
// and the line it prints.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Gives the tests that use the shared database a suite name of their own. The tests below with a
// private server or a terminal use TEST and other suite names, as GoogleTest does not allow TEST
// and TEST_F in one suite.
class OrloSyncMessages : public orlo::test::DatabaseTest {};

// Runs the tool once per row of a table, with the row's arguments and standard input, and looks
// for the exit status and the start of one output line. Most rows use --check and need no
// connection options; those that start with db name the test server.
TEST_F(OrloSyncMessages, MistakesAreSaidInWords) {
    const std::string folder = orlo::test::scratchFolder();
    // A file whose name looks like an option. It is reached by its bare name, which is why the
    // tool is started inside the scratch folder.
    scratchFile("-dash.json", fileText(sampleReply("topology.json")));
    // Begins with a blank line on purpose: the message has to quote the first line that has text
    // in it.
    const std::string html = "\n<!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>\n";
    const std::string openPassword = scratchFile("open-password", "\n");
    // Set explicitly, so that the mode in the expected warning does not depend on the umask.
    chmod(openPassword.c_str(), 0644);
    const std::vector<std::string> db = {"--socket", orlo::test::serverSocket(), "--user", orlo::test::serverUser()};
    // line is matched from the start of an output line but need not reach its end, so a row can
    // stop where the rest does not matter, as "-dash.json: train 1001" does.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string line;
    };
    // Byte positions count from 0. In {"data": [1,, 2]} the second comma is byte 12; a text cut
    // short is reported at its length, 27 for the one ending in "[1, 2", which sits inside two
    // objects and an array, hence 3 levels. The escape byte in the plain text must come out as
    // "?", so that a reply cannot steer the terminal. The gzip row gives its length, as a plain
    // literal would end at the first NUL.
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
         "<stdin>: not JSON: the text ends at byte 27 inside an array 3 levels deep, cut short? (a ',' or ']' "
         "after the element is missing)"},
        {"a reply cut short inside an object",
         {"--check", "topology"},
         "{\"code\": 200,",
         1,
         "<stdin>: not JSON: the text ends at byte 13 inside an object, cut short? (a member name in "
         "double quotes is missing)"},
        {"a broken text that is not cut short",
         {"--check", "topology"},
         "{\"data\": [1,, 2]}",
         1,
         "<stdin>: not JSON: no JSON value here (at byte 12)"},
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
        {"an empty reply",
         {"--check", "topology"},
         "",
         1,
         "<stdin>: not JSON: the text is empty, or blanks only (at byte 0)"},
        {"a gzip file",
         {"--check", "topology"},
         std::string("\x1f\x8b\x08\x00\x00\x00", 6),
         1,
         "<stdin>: not JSON: a gzip file, not a reply; unpack it first"},
        {"a pointer to a member that is not there",
         {"--check", "--payload", "/dat", "topology"},
         fileText(sampleReply("topology.json")),
         1,
         "<stdin>: no payload at /dat: the reply has no member \"dat\"; its members: code, msg, data"},
        {"a pointer past an array's end",
         {"--check", "--payload", "/data/children/9", "topology"},
         fileText(sampleReply("topology.json")),
         1,
         "<stdin>: no payload at /data/children/9: /data/children is an array of 3 elements, without [9]"},
        {"a long option with one dash",
         {"--check", "-payload", "/data", "topology"},
         "",
         64,
         "orlo-sync: unknown option -payload; did you mean --payload?"},
        {"a character set the client does not know",
         {db[0], db[1], db[2], db[3], "--charset", "nonsense", "--payload", "/data", "topology",
          sampleReply("topology.json")},
         "",
         64,
         "orlo-sync: --charset nonsense: the client library knows no such character set"},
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
        // Changes folder in the child only, so the test process keeps its own. The odd cast quiets
        // the warning about an ignored result.
        options.inChild = [&folder] { (void)!chdir(folder.c_str()); };
        ProgramRun r = orloSync(c.args, options);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        // The newline in front of both sides ties the expected text to the start of a line and
        // lets the first line match too. Either stream may hold it: results go to standard output,
        // complaints to standard error.
        EXPECT_THAT("\n" + r.out + r.err, HasSubstr("\n" + c.line)) << r.out << r.err;
    }
}

// A connection that fails names where it went, as whom, what gave the user and the password
// (and nothing else of the option files) and what to do next; after the server refused the
// account or could not be reached, the other replies are not tried.
TEST_F(OrloSyncMessages, ConnectionFailuresSayWhereAsWhomAndWhatNext) {
    // The account lives on the shared server, so it is dropped at the end. The checks in between
    // are EXPECTs, which let the test go on to that point after a mismatch.
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_pw'@'localhost' IDENTIFIED BY 'Right-pw-2291'");
    const std::string socket = orlo::test::serverSocket(), reply = sampleReply("topology.json");
    // Relative to the tool's folder, so that the client library's text holds it whole (it cuts
    // a long path), however long the test's temporary folder is.
    const std::string missing = "no-server.sock", folder = orlo::test::scratchFolder();
    // The beginning shared by the failure lines of all rows. The reply is read and summed up
    // before the connection is tried, so the summary stands in front of the failure.
    const std::string head = reply + ": train 1001 \"Line 3 unit 1001\": 3 cars, 8 devices; database failure: ";
    // Ends after "nothing stored; " so that each row can add its own advice or the "not tried"
    // remark.
    const std::string denied = head + "connecting to the socket " + socket +
                               " as 'orlo_pw': Access denied for user 'orlo_pw'@'localhost' (using password: YES) "
                               "[mysql_real_connect]; nothing stored; ";
    // Holds the wrong password and is reached only through the !include in the next file. The
    // message must name this file and its group, not the file given on the command line.
    const std::string credentials = scratchFile("credentials.cnf", "[client-server]\nuser=orlo_pw\npassword=wrong\n");
    const std::string including = scratchFile("including.cnf", "[client]\nsocket=" + socket + "\n!include " +
                                                                   credentials + "\n[orlo-sync]\nretries=1\n");
    // This is the right password, but in a group the tool does not read. The server therefore has
    // to report "using password: NO", and a warning has to say where the password was found.
    const std::string clientOwn =
        scratchFile("client-own.cnf", "[client]\nsocket=" + socket + "\n[mysql]\npassword=Right-pw-2291\n");
    const std::string check = "-p asks for it; orlo-sync --print-defaults shows what the option files give)";
    // lines is the whole of standard error, in order, not a selection.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> lines;
    };
    // With two replies, the first line carries the full advice, the second says it was not tried
    // and why, and a count follows. With one reply there is no count. The row with the [mysql]
    // password expects its warning before the failure.
    const Case cases[] = {
        {"a wrong password, for two replies",
         {"--no-defaults", "-S", socket, "-u", "orlo_pw", "--payload", "/data", "topology", reply, reply},
         {"ORLO_DB_PASSWORD=wrong"},
         {denied + "check the account and its password (the user from --user, the password from ORLO_DB_PASSWORD; " +
              check,
          denied + "not tried: the server refused the account for an earlier reply", "2 replies: 2 database failures"}},
        {"the user and the password from an included file",
         {"--defaults-file=" + including, "--payload", "/data", "topology", reply},
         {},
         {denied + "check the account and its password (the user from [client-server] of " + credentials +
          ", the password from [client-server] of " + credentials + "; " + check}},
        {"the password from MYSQL_PWD",
         {"--no-defaults", "-S", socket, "-u", "orlo_pw", "--payload", "/data", "topology", reply},
         {"MYSQL_PWD=wrong"},
         {denied + "check the account and its password (the user from --user, the password from MYSQL_PWD; " + check}},
        {"a password only the mariadb client reads",
         {"--defaults-file=" + clientOwn, "-u", "orlo_pw", "--payload", "/data", "topology", reply},
         {},
         {"orlo-sync: warning: the password in [mysql] of " + clientOwn +
              " is the mariadb client's own and not read; put it in [client] or [orlo-sync]",
          head + "connecting to the socket " + socket +
              " as 'orlo_pw': Access denied for user 'orlo_pw'@'localhost' (using password: NO) "
              "[mysql_real_connect]; nothing stored; check the account and its password (the user from --user, no "
              "password; " +
              check}},
        {"no server at the socket, for two replies",
         {"--no-defaults", "-S", missing, "-u", "orlo_pw", "--payload", "/data", "topology", reply, reply},
         {},
         {head + "connecting to the socket " + missing +
              " as 'orlo_pw': Can't connect to local server through socket '" + missing +
              "' (2) [mysql_real_connect]; nothing stored; is the server running, and does it listen there? "
              "--socket, --host and --port say where",
          head + "connecting to the socket " + missing +
              " as 'orlo_pw': Can't connect to local server through socket '" + missing +
              "' (2) [mysql_real_connect]; nothing stored; not tried: the server could not be reached for an earlier "
              "reply",
          "2 replies: 2 database failures"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramOptions options;
        // Names the variables without a value first, so that settings of the person running the
        // tests do not leak in. The row's own entries come after them and have to take effect over
        // them.
        options.env = {"MYSQL_GROUP_SUFFIX=", "ORLO_DB_USER=", "ORLO_DB_SOCKET=", "ORLO_DB_PASSWORD=", "MYSQL_PWD="};
        options.env.insert(options.env.end(), c.env.begin(), c.env.end());
        // Here the relative socket name depends on the folder, so a failed chdir ends the child
        // with 70, which the status check below shows. _exit is used so that the forked child does
        // not run the test program's exit handlers.
        options.inChild = [&folder] {
            if (chdir(folder.c_str()) != 0) {
                _exit(70);
            }
        };
        const ProgramRun r = orloSync(c.args, options);
        EXPECT_EQ(2, r.status) << r.err;
        std::string expected;
        for (const std::string &line : c.lines) {
            expected += line + "\n";
        }
        // Compares the whole text, so an extra line, such as something else quoted from an option
        // file, fails the test as well.
        EXPECT_EQ(expected, r.err);
    }
    orlo::test::query("DROP USER 'orlo_pw'@'localhost'");
}

// A server without the database: the line names the command that loads the schema, from
// where the program runs: under a prefix that holds the schema, that prefix's; else where
// the build installs it.
TEST(OrloSyncMessagesOnItsOwnServer, UnknownDatabaseSaysHowToLoadTheSchema) {
    // A server of its own, because the test drops the database that tests on the shared server
    // work with.
    orlo::test::PrivateServer server;
    toolkit::SqlConnection admin("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", server.socket());
    int64_t id = 0;
    toolkit::SqlConnection::Rows rows;
    admin.query(id, rows, "DROP DATABASE ORLO_DB");
    const std::string prefix = orlo::test::scratchFolder() + "/prefix";
    // mkdir makes one level at a time, so parents come before their children.
    for (const char *folder : {"", "/bin", "/share", "/share/orlo_core"}) {
        mkdir((prefix + folder).c_str(), 0700);
    }
    // The path is relative to the scratch folder and must match prefix above. The content is a
    // mere comment, as this test only looks at the path the tool names and does not load the file.
    scratchFile("prefix/share/orlo_core/ORLO_DB.sql", "-- the schema\n");
    // A real copy of the program, so that it runs from inside the prefix and can find the schema
    // beside it. It needs the execute bit set after being written as an ordinary file.
    const std::string copy = prefix + "/bin/orlo-sync";
    scratchFile("prefix/bin/orlo-sync", fileText(ORLO_SYNC_PATH));
    chmod(copy.c_str(), 0700);
    struct Case {
        const char *name;
        std::string program, schema;
    };
    const Case cases[] = {
        {"the build's program", ORLO_SYNC_PATH, ORLO_TEST_INSTALLED_SCHEMA},
        {"a program installed under a prefix", copy, prefix + "/share/orlo_core/ORLO_DB.sql"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built for the usual program first; then the element equal to ORLO_SYNC_PATH is replaced
        // by the program under test. It is searched for rather than taken as the first, so the
        // command may begin with something else, but it must contain that path.
        std::vector<std::string> command =
            orlo::test::orloSyncCommand({"--no-defaults", "-S", server.socket(), "-u", orlo::test::serverUser(),
                                         "--payload", "/data", "topology", sampleReply("topology.json")});
        *std::find(command.begin(), command.end(), std::string(ORLO_SYNC_PATH)) = c.program;
        ProgramRun r = orlo::test::runProgram(command);
        // Status 2 stands for a database failure, unlike the 1 for a bad reply and the 64 for
        // wrong usage in the first test.
        EXPECT_EQ(2, r.status);
        EXPECT_THAT(r.err, HasSubstr(" as '" + orlo::test::serverUser() +
                                     "': Unknown database 'ORLO_DB' [mysql_real_connect]; nothing stored; the schema "
                                     "is not loaded: an administrator loads it (as root on the server's machine: " +
                                     orlo::test::byServer("mariadb", "mysql") + " < " + c.schema + ")\n"))
            << r.err;
    }
}

// A unit's first set-up as docs/orlo-sync.md and the man page give it: a service account
// with SELECT, INSERT, UPDATE and DELETE on ORLO_DB.* and its option file, before and after
// an administrator loads the schema with the client the advice names; an account with
// SELECT alone plans; one without a privilege that storing needs is told which.
TEST(OrloSyncMessagesOnItsOwnServer, AFirstSetUpAsTheReferenceGivesIt) {
    // Goes through the set-up in order: accounts without a database, the tool's advice, loading
    // the schema by that advice, then storing and planning. Each step needs the state the one
    // before left on this private server.
    orlo::test::PrivateServer server;
    toolkit::SqlConnection admin("localhost", 0, "", orlo::test::serverUser(), "", "utf8mb4", server.socket());
    int64_t id = 0;
    toolkit::SqlConnection::Rows rows;
    // The database goes first and the grants come after. A grant on ORLO_DB.* does not need the
    // database to exist, so the accounts are ready before the schema is loaded, which is the order
    // being tested.
    for (const char *sql : {"DROP DATABASE ORLO_DB", "CREATE USER 'orlo'@'localhost' IDENTIFIED BY 'Svc-pw-4471'",
                            "GRANT SELECT, INSERT, UPDATE, DELETE ON ORLO_DB.* TO 'orlo'@'localhost'",
                            "CREATE USER 'orlo_plan'@'localhost' IDENTIFIED BY 'Plan-pw-4471'",
                            "GRANT SELECT ON ORLO_DB.* TO 'orlo_plan'@'localhost'",
                            "CREATE USER 'orlo_nodelete'@'localhost' IDENTIFIED BY 'Nodel-pw-4471'",
                            "GRANT SELECT, INSERT, UPDATE ON ORLO_DB.* TO 'orlo_nodelete'@'localhost'"}) {
        admin.query(id, rows, sql);
    }
    // Runs the tool as the given account with an option file named after it, so the accounts do
    // not overwrite each other's. The file also sets the payload, which is why the calls below do
    // without --payload. --defaults-file goes in front of the other arguments, where the MySQL
    // programs expect it.
    const auto run = [&](const std::string &user, const std::string &password, std::vector<std::string> args) {
        const std::string file =
            scratchFile("orlo-sync-" + user + ".cnf", "[orlo-sync]\nsocket=" + server.socket() + "\nuser=" + user +
                                                          "\npassword=" + password + "\npayload=/data\n");
        args.insert(args.begin(), "--defaults-file=" + file);
        ProgramOptions options;
        // Keeps user, password and socket coming from the option file, not from the environment
        // the tests run in.
        options.env = {"ORLO_DB_SOCKET=", "ORLO_DB_USER=", "ORLO_DB_PASSWORD=", "MYSQL_PWD=", "MYSQL_GROUP_SUFFIX="};
        return orloSync(args, options);
    };
    const std::string topology = sampleReply("topology.json"), crowding = sampleReply("crowding-degree.json");

    ProgramRun r = run("orlo", "Svc-pw-4471", {"topology", topology});
    EXPECT_EQ(2, r.status) << r.err;
    const std::string advice = "the schema is not loaded: an administrator loads it (as root on the server's machine: ";
    const auto at = r.err.find(advice);
    ASSERT_NE(std::string::npos, at) << r.err;
    // Takes the word after the advice up to the next blank, the client's name, for instance
    // mariadb. The ASSERT above matters, as without a match the position would be meaningless.
    const std::string client =
        r.err.substr(at + advice.size(), r.err.find(' ', at + advice.size()) - at - advice.size());
    EXPECT_EQ(orlo::test::byServer("mariadb", "mysql"), client);
    // Loads the schema as the advice says, with the client it named and the file on standard
    // input. No database is given on the command line, so the schema text itself has to create and
    // select ORLO_DB. A failure stops the test, as the rest depends on the tables.
    ProgramOptions schema;
    schema.input = fileText(ORLO_TEST_SCHEMA);
    r = orlo::test::runProgram(
        {"/usr/bin/" + client, "--no-defaults", "--socket=" + server.socket(), "--user=" + orlo::test::serverUser()},
        schema);
    ASSERT_EQ(0, r.status) << r.err;

    // The same call that failed above now succeeds, with nothing changed for the account.
    r = run("orlo", "Svc-pw-4471", {"topology", topology});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("; stored in 26 statements, ")) << r.out;
    // Planned after the same reply was stored, and the count is still 26: the plan must announce
    // the number that storing reported.
    r = run("orlo_plan", "Plan-pw-4471", {"--plan", "topology", topology});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr(": plan only, nothing stored; storing would send 26 statements")) << r.out;

    // Closes the line for both accounts below: whichever privilege is lacking, the full set for
    // storing and the one for --plan are named.
    const std::string lacks = "; the account lacks a privilege: storing needs SELECT, INSERT, UPDATE, DELETE ON "
                              "ORLO_DB.*, --plan SELECT ON ORLO_DB.*; an administrator grants them\n";
    r = run("orlo_plan", "Plan-pw-4471", {"crowding-degree", crowding});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("INSERT command denied to user 'orlo_plan'@'localhost' for table ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(lacks)) << r.err;
    // This account may do everything but delete. Storing a topology sends a DELETE too, so the
    // refusal names that command and the tool still ends with status 2.
    r = run("orlo_nodelete", "Nodel-pw-4471", {"topology", topology});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("DELETE command denied to user 'orlo_nodelete'@'localhost' for table ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(lacks)) << r.err;
}

// No FILE and a terminal on standard input: the tool says where it reads from.
TEST(OrloSyncMessagesOnATerminal, ReadingFromTheTerminalIsSaid) {
    ORLO_SKIP_WITHOUT_PSEUDO_TERMINAL();
    // O_NOCTTY keeps the test process from taking the terminal as its own. The other side can be
    // opened only after grantpt and unlockpt.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    // Copied into a string at once, since ptsname returns a buffer that a later call may
    // overwrite.
    const std::string terminal = ptsname(master);
    ProgramOptions options;
    // Puts the terminal in place of the child's standard input; the first descriptor is no longer
    // needed after dup2. Opened without O_NOCTTY, unlike in the test process, so that the child
    // does get it as its controlling terminal.
    options.inChild = [&terminal] {
        int tty = open(terminal.c_str(), O_RDWR); // the controlling terminal, after setsid
        dup2(tty, 0);
        close(tty);
    };
    // Held open here, the terminal keeps what is typed before the tool opens it; a line
    // and Ctrl-D at the start of the next end the reply.
    int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    // \x04 is Ctrl-D. It ends the input only at the start of a line, hence the newline before it;
    // in the middle of a line it would merely hand over what was typed so far.
    const std::string typed = "{\"code\": 200, \"data\": null}\n\x04";
    ASSERT_EQ(static_cast<ssize_t>(typed.size()), write(master, typed.data(), typed.size()));
    ProgramRun r = orloSync({"--check", "empty"}, options);
    // Closed only after the tool has finished: until then the terminal must stay open with the
    // typed text in it.
    close(held);
    close(master);
    EXPECT_EQ(0, r.status) << r.err;
    // Both streams are compared in full. The terminal's echo of the typed text goes to the master
    // side, which is not read here, so it does not mix into the output.
    EXPECT_EQ("orlo-sync: reading a reply from the terminal (standard input); end it with Ctrl-D\n", r.err);
    EXPECT_EQ("<stdin>: empty reply accepted (check only, nothing stored)\n", r.out);
}

} // namespace
