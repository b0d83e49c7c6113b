// Where orlo-sync connects, as whom, and what it makes of option files, case by case
// beside the mariadb client on the same files, arguments and environment.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OrloSyncProgram.h"
#include "PrivateServer.h"
#include "TestDatabase.h"

using orlo::test::ProgramOptions;
using orlo::test::ProgramRun;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Both programs are named by absolute path, so PATH has no say in which client serves as the
// reference. The tests that need one check it with access() first and skip when it is not
// installed.
const char kClient[] = "/usr/bin/mariadb";
const char kPrintDefaults[] = "/usr/bin/my_print_defaults";

// A TCP port on which nothing listens.
std::string closedPort() {
    // The socket is bound but never put into listening, and it is closed before the port is
    // returned, so a connection to that port is refused at once instead of timing out. The cases
    // use that refusal as the sign that TCP was tried.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // sin_port is still zero here, which asks the kernel for a free port; getsockname() then reads
    // back the one it chose. `size` must hold the buffer's length before that call, since it is
    // read as well as written.
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &size);
    close(s);
    return std::to_string(ntohs(address.sin_port));
}

// The part of the client library's error text that says where and as whom.
std::string whereAndWho(const std::string &text) {
    // Reduces the message to what both programs must agree on. "Access denied for user
    // 'orlo_b'@'localhost' (using password: YES)" keeps its password part, while "(using password:
    // NO)" is dropped, so an expected text without a suffix stands for a login without a password.
    const std::string denied = "Access denied for user '";
    if (text.rfind(denied, 0) == 0) {
        const auto host = text.find("'@'");
        // `host` is at the quote that closes the user name, and the three characters of '@' lead
        // to the first of the host name. The next quote ends the host, and the substr() below
        // keeps it by taking end + 1 characters.
        const auto end = host == std::string::npos ? host : text.find('\'', host + 3);
        const bool password = text.find("using password: YES") != std::string::npos;
        return text.substr(0, end == std::string::npos ? end : end + 1) + (password ? " (using password: YES)" : "");
    }
    // What follows the closing quote, such as an error number in parentheses, is cut off. The two
    // wordings tell the transports apart: the first comes from a TCP attempt, the second from a
    // Unix socket.
    for (const std::string cant : {"Can't connect to server on '", "Can't connect to local server through socket '"}) {
        if (text.rfind(cant, 0) == 0) {
            return text.substr(0, text.find('\'', cant.size()) + 1);
        }
    }
    // Other messages pass through whole, so that a case can still look for a part of them.
    return text;
}

// The whole line around the first occurrence of `part`, without its newline, or "" when `part`
// does not occur.
std::string firstLineWith(const std::string &text, const std::string &part) {
    const auto at = text.find(part);
    if (at == std::string::npos) {
        return "";
    }
    const auto start = text.rfind('\n', at);
    const auto from = start == std::string::npos ? 0 : start + 1;
    // On a last line without a newline, find() gives npos. What is left after subtracting `from`
    // is still longer than the text, so substr() stops at its end.
    return text.substr(from, text.find('\n', at) - from);
}

// Turns a run of the client into text that can be set beside orloOutcome(). Success starts with
// "connected" in both, so one expected text serves the two programs; the client's also names the
// account, taken from the first line its SELECT prints.
std::string clientOutcome(const ProgramRun &r) {
    if (r.status == 0) {
        return "connected as " + r.out.substr(0, r.out.find('\n'));
    }
    const std::string error = firstLineWith(r.err, "ERROR ");
    if (!error.empty()) {
        // The client writes "ERROR 1045 (28000): Access denied ...": the text starts three
        // characters after the parenthesis that closes the SQL state.
        return whereAndWho(error.substr(error.find("): ") + 3));
    }
    // Without an ERROR line the client stopped before it had a server's or library's answer to
    // show, as on a bad option file, and its own words are the outcome.
    return r.err;
}

// Counterpart of clientOutcome(). Only status 2 with "database failure: " is cut down to the
// library's text; other failures, such as an option file refused with status 64, are returned as
// they were printed.
std::string orloOutcome(const ProgramRun &r) {
    if (r.status == 0) {
        return "connected";
    }
    const std::string failure = "database failure: ";
    const auto at = r.err.find(failure);
    if (r.status == 2 && at != std::string::npos) {
        auto from = at + failure.size();
        // orlo-sync's words before the library's: "connecting to WHERE as 'USER': "
        if (r.err.compare(from, 14, "connecting to ") == 0) {
            // The first "': " from here closes the quoted user name. In "connecting to the socket
            // /x as 'orlo_a': Access denied ..." this moves `from` to the "A" of "Access", where
            // whereAndWho() expects its text to begin.
            from = r.err.find("': ", from) + 3;
        }
        // The library's text ends where the name of the failed call follows in brackets. Without
        // that mark the rest of the output is taken.
        return whereAndWho(r.err.substr(from, r.err.find(" [mysql_real_connect]", from) - from));
    }
    return r.err;
}

class ConnectionRules : public orlo::test::DatabaseTest {};

// Each case runs both programs in the same environment, and unless orloArgs is set with the same
// arguments, then looks for the expected text in both outcomes. Most user names in the files have
// no account made for them here: the server's refusal repeats the name, which shows which line of
// which file won.
TEST_F(ConnectionRules, AsTheMariadbClientOnTheSameFiles) {
    if (access(kClient, X_OK) != 0) {
        GTEST_SKIP() << "the mariadb client is not installed";
    }
    const std::string home = orlo::test::scratchFolder() + "/home";
    mkdir(home.c_str(), 0700);
    const std::string socket = orlo::test::serverSocket(), port = closedPort();
    // Writes an option file under `home` and returns its path, so that a case can create its file
    // in place. The mode is set with chmod() because the umask, which would take the write bits
    // from 0666, does not apply to it. A name used twice would overwrite the earlier file before
    // the first case runs.
    const auto file = [&](const std::string &name, const std::string &text, mode_t mode = 0600) {
        const std::string path = home + "/" + name;
        orlo::test::scratchFile("home/" + name, text);
        chmod(path.c_str(), mode);
        return path;
    };
    // Nothing listens on `port`, so a case expecting this text proves by the failure itself that
    // TCP was chosen, even for the host name localhost.
    const std::string tcp = "Can't connect to server on 'localhost'";
    // Leads to the test server unless something in the case overrides it. Reaching that server,
    // whether it accepts or denies the login, shows that the socket was used.
    const std::string viaSocket = "[client]\nsocket=" + socket + "\n";
    // The two files name different users, and only b.cnf has a password, so a refusal tells which
    // one was read: orlo_a without a password or orlo_b with "using password: YES".
    const std::string a = file("a.cnf", viaSocket + "user=orlo_a\n");
    const std::string b = file("b.cnf", viaSocket + "user=orlo_b\npassword=not-the-password\n");
    const std::string dir = home + "/conf.d";
    mkdir(dir.c_str(), 0700);
    // In name order 2.cnf is read after 1.cnf, so orlo_dir must win. 3.txt would come last and win
    // instead if files without the .cnf ending were read too.
    file("conf.d/1.cnf", "[client]\nuser=orlo_first\n");
    file("conf.d/2.cnf", "[client]\nuser=orlo_dir\n");
    file("conf.d/3.txt", "[client]\nuser=orlo_not_cnf\n");
    // `expected` is looked for as a part of the outcome followed by standard error, so it may be a
    // warning from a run that went on to connect. The fields from `env` on have defaults, and an
    // empty orloArgs or orloExpected means the same as for the client.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string expected;                   // in both outcomes
        std::vector<std::string> env = {};      // for both
        std::vector<std::string> orloArgs = {}; // in place of args
        std::string orloExpected = "";          // in place of expected
    };
    const Case cases[] = {
        {"-P alone means TCP", {"--no-defaults", "-P", port}, tcp},
        {"-h localhost -P means TCP", {"--no-defaults", "-h", "localhost", "-P", port}, tcp},
        {"ORLO_DB_PORT alone means TCP",
         {"--no-defaults", "-P", port},
         tcp,
         {"ORLO_DB_PORT=" + port},
         {"--no-defaults"}},
        {"-P after -S: TCP", {"--no-defaults", "-S", socket, "-P", port}, tcp},
        {"-S after -P: the socket", {"--no-defaults", "-P", port, "-S", socket}, "connected"},
        {"-S after --protocol=tcp: the socket", {"--no-defaults", "--protocol=tcp", "-S", socket}, "connected"},
        {"--protocol=socket after -P", {"--no-defaults", "-P", port, "--protocol=socket", "-S", socket}, "connected"},
        {"protocol=tcp in a file",
         {"--defaults-file=" + file("tcp.cnf", viaSocket + "protocol=tcp\nport=" + port + "\n")},
         tcp},
        {"a file's port alone keeps the socket",
         {"--defaults-file=" + file("port.cnf", viaSocket + "port=" + port + "\n")},
         "connected"},
        {"-S over a file's protocol=tcp",
         {"--defaults-file=" + file("tcp-s.cnf", "[client]\nprotocol=tcp\n"), "-S", socket},
         "connected"},
        {"--defaults-file reads that file only",
         {"--defaults-file=" + a, "--defaults-extra-file=" + b},
         "Access denied for user 'orlo_a'@'localhost'"},
        {"--defaults-extra-file after the defaults",
         {"--defaults-extra-file=" + b},
         "Access denied for user 'orlo_b'@'localhost' (using password: YES)"},
        {"~/.my.cnf after the extra file",
         {"--defaults-extra-file=" + b},
         "Access denied for user 'orlo_home'@'localhost'",
         {"ALTERNATE_HOME"}},
        {"a world-writable file is ignored",
         {"--defaults-file=" + file("world.cnf", viaSocket + "user=orlo_world\n", 0666), "-S", socket},
         "Warning: World-writable config file '" + home + "/world.cnf' is ignored"},
        {"a world-writable file included is ignored",
         {"--defaults-file=" +
          file("includes.cnf",
               viaSocket + "!include " + file("world-inc.cnf", "[client]\nuser=orlo_world\n", 0666) + "\n")},
         "Warning: World-writable config file '" + home + "/world-inc.cnf' is ignored"},
        {"!includedir: its .cnf files in name order",
         {"--defaults-file=" + file("dir.cnf", viaSocket + "!includedir " + dir + "\n")},
         "Access denied for user 'orlo_dir'@'localhost'"},
        {"a line that is no option stops",
         {"--defaults-file=" + file("bad.cnf", viaSocket + "user orlo\n")},
         "unknown option '--user orlo'"},
        {"a loose- line that is no option is skipped",
         {"--defaults-file=" + file("loose.cnf", viaSocket + "loose-user orlo\n")},
         "unknown option '--loose-user orlo'"},
        {"an option before any group stops",
         {"--defaults-file=" + file("nogroup.cnf", "user=orlo\n" + viaSocket)},
         "option without preceding group",
         {},
         {},
         "an option before any group in the option file " + home + "/nogroup.cnf at line 1"},
        {"the line read last wins, whatever its group",
         {"--defaults-file=" + file("order.cnf", viaSocket + "user=orlo_client\n[client-server]\nuser=orlo_cs\n")},
         "Access denied for user 'orlo_cs'@'localhost'"},
        {"[client-mariadb] is read",
         {"--defaults-file=" + file("mariadb.cnf", viaSocket + "user=orlo_client\n[client-mariadb]\nuser=orlo_cm\n")},
         "Access denied for user 'orlo_cm'@'localhost'"},
        {"group names in any case",
         {"--defaults-file=" + file("case.cnf", "[CLIENT]\nuser=orlo_upper\nsocket=" + socket + "\n")},
         "Access denied for user 'orlo_upper'@'localhost'"},
        {"quotes and a comment",
         {"--defaults-file=" + file("quotes.cnf", viaSocket + "user = \"orlo q\" # the operator\n")},
         "Access denied for user 'orlo q'@'localhost'"},
        {"escapes and a comment",
         {"--defaults-file=" + file("escapes.cnf", viaSocket + "user=orlo\\sx#y\n")},
         "Access denied for user 'orlo x'@'localhost'"},
        {"the last protocol= wins: tcp, then socket",
         {"--defaults-file=" +
          file("tcp-socket.cnf", viaSocket + "protocol=tcp\nport=" + port + "\nprotocol=socket\n")},
         "connected"},
        {"the last protocol= wins: socket, then tcp with the port",
         {"--defaults-file=" +
          file("socket-tcp.cnf", viaSocket + "protocol=socket\nprotocol=tcp\nport=" + port + "\n")},
         tcp},
        {"MYSQL_GROUP_SUFFIX adds [client_prod]",
         {"--defaults-file=" + file("suffix.cnf", viaSocket + "user=orlo_a\n[client_prod]\nuser=orlo_prod\n")},
         "Access denied for user 'orlo_prod'@'localhost'",
         {"MYSQL_GROUP_SUFFIX=_prod"}},
        {"--defaults-group-suffix over MYSQL_GROUP_SUFFIX",
         {"--defaults-file=" + home + "/suffix.cnf", "--defaults-group-suffix=_prod"},
         "Access denied for user 'orlo_prod'@'localhost'",
         {"MYSQL_GROUP_SUFFIX=_other"}},
        {"a line past the client's 4094 bytes goes on as a line of its own",
         {"--defaults-file=" +
          file("long.cnf", viaSocket + "port=" + port + "\npassword=" + std::string(4085, 'x') + "host=127.0.0.2\n")},
         "Can't connect to server on '127.0.0.2'"},
        {"loose- prefixes, in any case and with '_'",
         {"--defaults-file=" + file("loose-names.cnf", "[client]\nloose-socket=" + socket +
                                                           "\nLOOSE_user=orlo_env\nloose-password=Env-pw-6620\n")},
         "connected"},
        {"loose-host and loose-port",
         {"--defaults-file=" +
          file("loose-tcp.cnf", "[client]\nloose-protocol=tcp\nloose-host=127.0.0.2\nloose-port=" + port + "\n")},
         "Can't connect to server on '127.0.0.2'"},
        // The client library reads a line in pieces of the client's own length: a value
        // written back longer than it was would be cut.
        {"a value that fills the client's 4094 bytes",
         {"--defaults-file=" + file("long-value.cnf", viaSocket + "init-command=SELECT '" + std::string(4072, 'x') +
                                                          "'\nuser=orlo_env\npassword=Env-pw-6620\n")},
         "connected"},
        {"MYSQL_PWD", {"--no-defaults", "-S", socket, "-u", "orlo_env"}, "connected", {"MYSQL_PWD=Env-pw-6620"}},
        {"a file's password over MYSQL_PWD",
         {"--defaults-file=" + file("pw.cnf", viaSocket + "password=Env-pw-6620\n"), "-u", "orlo_env"},
         "connected",
         {"MYSQL_PWD=wrong"}},
    };
    // The account behind the MYSQL_PWD and loose- cases, where the password has to be right and
    // not merely sent. SELECT is all it is granted, so a --plan run under it has to get by with
    // reading. IF NOT EXISTS accepts an account left by a run that was cut short.
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_env'@'localhost' IDENTIFIED BY 'Env-pw-6620'");
    orlo::test::query("GRANT SELECT ON ORLO_DB.* TO 'orlo_env'@'localhost'");
    const std::string reply = orlo::test::sampleReply("topology.json");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Blanks what the developer's shell may have set and moves HOME away from a personal
        // ~/.my.cnf. The case's entries are appended afterwards and count on the later of two
        // entries for one name taking effect.
        std::vector<std::string> env = {"HOME=" + home,  "ORLO_DB_SOCKET=",   "ORLO_DB_USER=", "ORLO_DB_HOST=",
                                        "ORLO_DB_PORT=", "ORLO_DB_PASSWORD=", "MYSQL_PWD=",    "MYSQL_GROUP_SUFFIX="};
        for (const std::string &e : c.env) {
            // A marker in the table, not a variable: it becomes a HOME whose .my.cnf names
            // orlo_home. That file gives neither socket nor password, so both still come from
            // b.cnf, and only the user shows that the home file was read after it.
            if (e == "ALTERNATE_HOME") {
                const std::string other = orlo::test::scratchFolder() + "/other-home";
                mkdir(other.c_str(), 0700);
                orlo::test::scratchFile("other-home/.my.cnf", "[client]\nuser=orlo_home\n");
                env.push_back("HOME=" + other);
            } else {
                env.push_back(e);
            }
        }
        ProgramOptions clientOptions, orloOptions;
        clientOptions.env = orloOptions.env = env;
        std::vector<std::string> client = {kClient};
        // The case's arguments come right after the program's name because the client accepts
        // --no-defaults and --defaults-file only at the front.
        client.insert(client.end(), c.args.begin(), c.args.end());
        client.insert(client.end(), {"--batch", "--skip-column-names", "-e", "SELECT CURRENT_USER()"});
        std::vector<std::string> orlo = c.orloArgs.empty() ? c.args : c.orloArgs;
        // --plan makes the tool connect without storing the reply; --check would return before a
        // connection is made and show nothing of these rules.
        orlo.insert(orlo.end(), {"--timeout=5", "--plan", "--payload", "/data", "topology", reply});

        const ProgramRun clientRun = orlo::test::runProgram(client, clientOptions);
        const ProgramRun orloRun = orlo::test::orloSync(orlo, orloOptions);
        // Standard error is added whole because a warning about an ignored file is printed even
        // when the login succeeds, and the reduced outcome alone would lose it.
        const std::string clientSaw = clientOutcome(clientRun) + "\n" + clientRun.err;
        const std::string orloSaw = orloOutcome(orloRun) + "\n" + orloRun.err;
        EXPECT_THAT(clientSaw, HasSubstr(c.expected)) << clientRun.out;
        EXPECT_THAT(orloSaw, HasSubstr(c.orloExpected.empty() ? c.expected : c.orloExpected)) << orloRun.out;
        // A matching warning is not enough: both programs must also have gone on to connect, or
        // both have stopped.
        EXPECT_EQ(clientRun.status == 0, orloRun.status == 0) << clientSaw << orloSaw;
    }
    // The checks in the loop are EXPECTs, which do not leave the test, so a failed case still gets
    // here and the account is removed.
    orlo::test::query("DROP USER 'orlo_env'@'localhost'");
}

// What the option files give, line by line, beside the client's my_print_defaults on the
// same files: values, quotes, comments, escapes, groups, directives and long lines. A
// password shows as ***** in orlo-sync's lines; the client's are masked alike here.
TEST(OptionFileRules, AsMyPrintDefaultsShowsThem) {
    if (access(kPrintDefaults, X_OK) != 0) {
        GTEST_SKIP() << "my_print_defaults is not installed";
    }
    const std::string folder = orlo::test::scratchFolder() + "/print-defaults";
    mkdir(folder.c_str(), 0700);
    // Neither program is asked for the group [other]. Its content must not show, and the line
    // after the !include shows which group is in force once the included file ends.
    const std::string included = orlo::test::scratchFile("print-defaults/other.cnf", "[other]\nother=1\n");
    const std::string clientIncluded =
        orlo::test::scratchFile("print-defaults/client.cnf", "[client]\nincluded=1\n[orlo-sync]\nalso=1\n");
    mkdir((folder + "/conf.d").c_str(), 0700);
    // b.cnf is written before a.cnf, so that the order of creation differs from the order of
    // names.
    orlo::test::scratchFile("print-defaults/conf.d/b.cnf", "[client]\nfrom_dir=b\n");
    orlo::test::scratchFile("print-defaults/conf.d/a.cnf", "[client]\nfrom_dir=a\n");
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> args = {}, env = {};
    };
    // No expected output is written down: what the client prints for the same file decides. The
    // long lines are again cut at 4094 bytes: "a=" and 4092 x just fit, "b=" and 4092 y fill a
    // piece so that Q becomes a line of its own, "user=" and 4089 z push out "host=H", and "#"
    // with 4093 c leaves "r=2" outside the comment.
    const Case cases[] = {
        {"quotes", "[client]\na=\"x y\"\nb='x'\nc=\"x\" y\nd=\"a\" \"b\"\ne=\"lone\nf='x\"\ng=\"\"\nh=\"\nk=x\"\n"},
        {"comments", "[client]\na=x#y\nb=x \\# y\nc=\"x#y\"\nd=x\"#\"y\ne=\"a\"#c\nf=x\"y\"#z\ng=#x\nh=x\\\"#y\n"
                     "# a=1\n; b=2\n"},
        {"escapes", "[client]\na=x\\ty\nb=x\\sy\nc=\\\\x\nd=x\\\\\\\\y\ne=\"x\\\"y\"\nf=x\\qy\ng=x\\\nh=\"x\\\"\n"
                    "k=a\\\\#b\nm=x\\ny\nn=x\\by\np=\\\"a\\\"\n"},
        {"names and blanks", "[client]\n  a = v  \nb\nc =\nloose-d=1\ndefault_character_set=utf8\n"},
        {"a password", "[client]\npassword=\"my \\#secret\"\nuser=u\n"},
        {"groups", "[client ]\na=1\n[ client]\nb=2\n[CLIENT-SERVER] x\nc=3\n[client_server]\nd=4\n[client-mariadb]\n"
                   "e=5\n[orlo-sync]\npayload=/data\n[mysql]\nf=6\n"},
        {"directives", "[client]\n!unknown x\n!includefoo x\n!include=" + included + "\n! include " + included +
                           "\nafter_other=1\n  !includedir " + folder + "/conf.d\n"},
        {"! include with a blank after the !", "[client]\na=1\n!  include " + clientIncluded + "\nb=2\n"},
        // The client takes a last byte for the newline: the path loses its last byte.
        {"a last !include without its newline", "[client]\na=1\n!include " + clientIncluded},
        {"a last !include without its newline, the shorter path there",
         "[client]\na=1\n!include " + clientIncluded + "x"},
        {"a NUL ends what the client sees of a line", std::string("[client]\na=1\0b=2\nc=3\n", 18)},
        {"lines longer than 4094 bytes", "[client]\na=" + std::string(4092, 'x') + "\nb=" + std::string(4092, 'y') +
                                             "Q\nuser=" + std::string(4089, 'z') + "host=H\n#" +
                                             std::string(4093, 'c') + "r=2\n"},
        {"MYSQL_GROUP_SUFFIX",
         "[client]\nuser=a\n[client_prod]\nuser=b\n[orlo-sync_prod]\nuser=c\n[client_other]\nuser=d\n",
         {},
         {"MYSQL_GROUP_SUFFIX=_prod"}},
        {"a suffix in capitals",
         "[client]\nuser=a\n[client_prod]\nuser=b\n[CLIENT-MARIADB_Prod]\nuser=c\n",
         {"--defaults-group-suffix=_PROD"}},
        {"--defaults-group-suffix over MYSQL_GROUP_SUFFIX",
         "[client]\nuser=a\n[client_prod]\nuser=b\n[client_other]\nuser=d\n",
         {"--defaults-group-suffix=_other"},
         {"MYSQL_GROUP_SUFFIX=_prod"}},
        {"an empty --defaults-group-suffix",
         "[client]\nuser=a\n[client_prod]\nuser=b\n",
         {"--defaults-group-suffix="},
         {"MYSQL_GROUP_SUFFIX=_prod"}},
    };
    // Replaces what follows each "--password=" (11 characters) up to the end of its line. It is
    // applied to the client's output only, so a password that orlo-sync printed in clear would
    // make the comparison fail.
    const auto masked = [](std::string lines) {
        for (std::size_t at = lines.find("--password="); at != std::string::npos;
             at = lines.find("--password=", at + 1)) {
            const std::size_t from = at + 11, end = lines.find('\n', from);
            lines.replace(from, end - from, "*****");
        }
        return lines;
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = orlo::test::scratchFile("print-defaults/" + std::to_string(n++) + ".cnf", c.text);
        ProgramOptions options;
        options.env = c.env;
        options.env.push_back("HOME=" + folder);
        // A suffix in the developer's environment would add groups to both outputs, so it is
        // blanked unless the case brings its own environment.
        if (c.env.empty()) {
            options.env.push_back("MYSQL_GROUP_SUFFIX=");
        }
        std::vector<std::string> client = {kPrintDefaults, "--defaults-file=" + path};
        std::vector<std::string> orlo = {"--defaults-file=" + path};
        client.insert(client.end(), c.args.begin(), c.args.end());
        orlo.insert(orlo.end(), c.args.begin(), c.args.end());
        // my_print_defaults prints only the groups it is given, after the options. orlo-sync gets
        // no such list, so equal output shows that it reads these four by itself.
        client.insert(client.end(), {"client", "client-server", "client-mariadb", "orlo-sync"});
        orlo.push_back("--print-defaults");
        const ProgramRun expected = orlo::test::runProgram(client, options);
        const ProgramRun got = orlo::test::orloSync(orlo, options);
        // Without a good run of the reference there is nothing to compare with, so the test ends
        // here. The comparison below is exact and covers the order of the lines too.
        ASSERT_EQ(0, expected.status) << expected.err;
        EXPECT_EQ(0, got.status) << got.err;
        EXPECT_EQ(masked(expected.out), got.out);
        EXPECT_EQ("", got.err);
    }
}

// Where the client stops with an error, or never ends, orlo-sync stops with status 64.
TEST(OptionFileRules, WhatStopsTheTool) {
    struct Case {
        const char *name;
        std::string file; // a path, or the text of a file
        std::string error;
        bool path = false;
    };
    const std::string dir = orlo::test::scratchFolder() + "/no-such-folder";
    const std::string large = orlo::test::scratchFile("large.cnf", "[client]\n");
    // Extends the file to 16777217 bytes, one more than 16 MiB. The added part is a hole that
    // reads as zeros, so the bytes need not be written out.
    ASSERT_EQ(0, truncate(large.c_str(), (16 << 20) + 1));
    const Case cases[] = {
        {"/dev/zero, within 1 GiB of address space (unless sanitized)", "/dev/zero",
         "the option file /dev/zero is larger than 16 MiB", true},
        {"a file one byte over 16 MiB", large, "the option file " + large + " is larger than 16 MiB", true},
        // The file's own line numbers, where the client would count the pieces of a long line.
        {"a line's number after a line longer than 4094 bytes",
         "[client]\n#" + std::string(5000, 'c') + "\nuser orlo\n",
         "unknown option '--user orlo' in the option file " + orlo::test::scratchPath("stops.cnf") + " at line 3\n"},
        {"!include without its path", "[client]\n!include  \n", "!include without its path in the option file "},
        {"!includedir of a folder that is not there", "[client]\n!includedir " + dir + "\n",
         "cannot read the folder " + dir + " of !includedir in the option file "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path ? c.file : orlo::test::scratchFile("stops.cnf", c.file);
        ProgramOptions options;
#ifndef ORLO_SANITIZED
        // If the tool tried to take in all of /dev/zero, it would run out at 1 GiB instead of
        // using up the machine's memory. Sanitized builds go without the limit because sanitizers
        // reserve far more address space than that.
        options.inChild = [] {
            rlimit limit{1u << 30, 1u << 30};
            setrlimit(RLIMIT_AS, &limit);
        };
#endif
        const ProgramRun r = orlo::test::orloSync({"--defaults-file=" + path, "--plan", "--payload", "/data",
                                                   "topology", orlo::test::sampleReply("topology.json")},
                                                  options);
        EXPECT_EQ(64, r.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr("orlo-sync: " + c.error)) << r.err;
        // Option files are read before the first reply is opened, so nothing may have been
        // reported yet.
        EXPECT_EQ("", r.out);
    }
}

// The tool's own group gives its options as the command line does; the command line wins,
// and a [client] group does not give them.
TEST(OptionFileRules, TheToolsGroupGivesItsOptions) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> args;
        int status;
        std::string line; // the start of what it prints
        std::vector<std::string> env = {};
    };
    const std::string reply = orlo::test::sampleReply("topology.json");
    // Ends inside a [client] group. If that group stayed in force after the !include, the payload
    // line that follows would no longer count as the tool's own and the case would be refused.
    const std::string included = orlo::test::scratchFile("tool-group-included.cnf", "[client]\nuser=orlo\n");
    // Stops in the middle of the parenthesis on purpose, since only the start of the line is
    // compared.
    const std::string checked = reply + ": train 1001 \"Line 3 unit 1001\": 3 cars, 8 devices (check only";
    // The sample reply shows which value took effect: its payload is under /data, so without that
    // option or with another path it is not accepted, and its code is 200, so ok-code=0 must get
    // it refused.
    const Case cases[] = {
        {"payload", "[orlo-sync]\npayload=/data\n", {}, 0, checked},
        {"the last line wins",
         "[orlo-sync]\npayload=/code\n[orlo-sync]\npayload = \"/data\" # the envelope\n",
         {},
         0,
         checked},
        {"the command line wins", "[orlo-sync]\npayload=/nothing\n", {"--payload", "/data"}, 0, checked},
        {"not from [client]", "[client]\npayload=/data\n", {}, 1, reply + ": refused, nothing stored: "},
        {"ok-code",
         "[orlo-sync]\npayload=/data\nok-code=0\n",
         {},
         1,
         reply + ": refused, nothing stored: code: the server reported 200, not 0"},
        {"[orlo-sync] with the group suffix",
         "[orlo-sync_prod]\npayload=/data\n",
         {},
         0,
         checked,
         {"MYSQL_GROUP_SUFFIX=_prod"}},
        {"after an !include of another group",
         "[orlo-sync]\n!include " + included + "\npayload=/data\n",
         {},
         0,
         checked},
        {"a value that is no count",
         "[orlo-sync]\nretries=many\n",
         {},
         64,
         "orlo-sync: retries in an option file: not a count: many"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = orlo::test::scratchFile("tool-group-" + std::to_string(n++) + ".cnf", c.text);
        // --check stops after the reply is read and checked, so these cases need no server.
        std::vector<std::string> args = {"--defaults-file=" + path, "--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"topology", reply});
        ProgramOptions options;
        options.env = c.env.empty() ? std::vector<std::string>{"MYSQL_GROUP_SUFFIX="} : c.env;
        const ProgramRun r = orlo::test::orloSync(args, options);
        EXPECT_EQ(c.status, r.status) << r.err;
        // The position must be 0, not merely found. Standard output comes first in the joined
        // text, so a message expected on standard error also requires that nothing was printed to
        // standard output.
        EXPECT_EQ(0u, (r.out + r.err).find(c.line)) << r.out << r.err;
    }
}

// A server that stopped answering (SIGSTOP: its socket still takes connections): the tool's
// own timeout ends the wait, whatever connect-timeout an option file sets, 0 included, which
// the client library would take for no limit. The files are the last say: below the command
// line and ORLO_DB_TIMEOUT.
TEST(ConnectionTimeouts, AnOptionFileNeverLengthensOrLiftsTheToolsTimeout) {
    // A server of the test's own, because the whole process is about to be stopped and the shared
    // one would leave other tests hanging.
    orlo::test::PrivateServer server;
    struct Case {
        const char *name;
        std::string file;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"connect-timeout=30 under --timeout 2", "connect-timeout=30\n", {"--timeout", "2"}, {}},
        {"connect-timeout=0 under --timeout 2", "connect-timeout=0\n", {"--timeout", "2"}, {}},
        {"connect_timeout=0 under ORLO_DB_TIMEOUT=2", "connect_timeout=0\n", {}, {"ORLO_DB_TIMEOUT=2"}},
        {"connect-timeout=2 alone shortens the 10 s", "connect-timeout=2\n", {}, {"ORLO_DB_TIMEOUT="}},
    };
    // Wakes the server on every way out, a failed ASSERT included. It is declared after `server`
    // and so destroyed before it, which lets the server's own shutdown deal with a running
    // process.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server.pid()};
    ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = orlo::test::scratchFile("timeout.cnf", "[client]\n" + c.file);
        std::vector<std::string> args = {"--defaults-file=" + file, "-S", server.socket(), "-u",
                                         orlo::test::serverUser()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--payload", "/data", "topology", orlo::test::sampleReply("topology.json")});
        ProgramOptions options;
        options.env = c.env;
        const auto start = std::chrono::steady_clock::now();
        // `timeout` ends a run that would wait on without limit.
        const ProgramRun r = orlo::test::runProgram(
            [&] {
                // GNU timeout exits with 124 when it has to end the command, so a run that hangs
                // fails the check for status 2 below instead of blocking the suite.
                std::vector<std::string> command = {"timeout", "20"};
                const std::vector<std::string> orlo = orlo::test::orloSyncCommand(args);
                command.insert(command.end(), orlo.begin(), orlo.end());
                return command;
            }(),
            options);
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr("database failure: connecting to the socket " + server.socket() + " as '" +
                                     orlo::test::serverUser() +
                                     "': Lost connection to server at 'handshake: reading initial "
                                     "communication packet'"));
        // `waited` is cut to whole seconds, so 9.9 counts as 9. The bound lies below the tool's
        // default of 10 s: even the last case passes only if the 2 s from the file took effect.
        EXPECT_LT(waited, 10) << "seconds";
    }
}

} // namespace

namespace {

// A connection that was never made sent nothing, whatever number the client gives its
// failure: a server that takes the socket's connection but never greets (SIGSTOP) loses it
// at the handshake (2013, the number of a statement lost on its way), and a store without
// a transaction whose first statement writes must still say that nothing was stored.
TEST(ConnectionTimeouts, AConnectionNeverMadeStoredNothing) {
    orlo::test::PrivateServer server;
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server.pid()};
    ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
    // Without a transaction there is no rollback to vouch for an empty database, so the tool has
    // to conclude from the failed connection alone that none of the three writes arrived.
    const ProgramRun r = orlo::test::orloSync({"-S", server.socket(), "-u", orlo::test::serverUser(), "--timeout", "2",
                                               "--no-transaction", "--payload", "/data", "crowding-degree",
                                               orlo::test::sampleReply("crowding-degree.json")});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("'handshake: reading initial communication packet'"));
    EXPECT_THAT(r.err, HasSubstr("; nothing stored: 0 of 3 writes applied")) << r.err;
    // The statement has to be definite: a "perhaps" would mean that error 2013 was taken for a
    // write whose fate is unknown.
    EXPECT_THAT(r.err, Not(HasSubstr("perhaps")));
}

} // namespace
