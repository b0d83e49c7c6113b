// Where orlo-sync connects, as whom, and what it makes of option files, case by case
// beside the mariadb client on the same files, arguments and environment.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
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

namespace {

const char kClient[] = "/usr/bin/mariadb";

// A TCP port on which nothing listens.
std::string closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &size);
    close(s);
    return std::to_string(ntohs(address.sin_port));
}

// The part of the client library's error text that says where and as whom.
std::string whereAndWho(const std::string &text) {
    const std::string denied = "Access denied for user '";
    if (text.rfind(denied, 0) == 0) {
        const auto host = text.find("'@'");
        const auto end = host == std::string::npos ? host : text.find('\'', host + 3);
        const bool password = text.find("using password: YES") != std::string::npos;
        return text.substr(0, end == std::string::npos ? end : end + 1) + (password ? " (using password: YES)" : "");
    }
    for (const std::string cant : {"Can't connect to server on '", "Can't connect to local server through socket '"}) {
        if (text.rfind(cant, 0) == 0) {
            return text.substr(0, text.find('\'', cant.size()) + 1);
        }
    }
    return text;
}

std::string firstLineWith(const std::string &text, const std::string &part) {
    const auto at = text.find(part);
    if (at == std::string::npos) {
        return "";
    }
    const auto start = text.rfind('\n', at);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, text.find('\n', at) - from);
}

std::string clientOutcome(const ProgramRun &r) {
    if (r.status == 0) {
        return "connected as " + r.out.substr(0, r.out.find('\n'));
    }
    const std::string error = firstLineWith(r.err, "ERROR ");
    if (!error.empty()) {
        return whereAndWho(error.substr(error.find("): ") + 3));
    }
    return r.err;
}

std::string orloOutcome(const ProgramRun &r) {
    if (r.status == 0) {
        return "connected";
    }
    const std::string failure = "database failure: ";
    const auto at = r.err.find(failure);
    if (r.status == 2 && at != std::string::npos) {
        const auto from = at + failure.size();
        return whereAndWho(r.err.substr(from, r.err.find(" [mysql_real_connect]", from) - from));
    }
    return r.err;
}

class ConnectionRules : public orlo::test::DatabaseTest {};

TEST_F(ConnectionRules, AsTheMariadbClientOnTheSameFiles) {
    if (access(kClient, X_OK) != 0) {
        GTEST_SKIP() << "the mariadb client is not installed";
    }
    const std::string home = orlo::test::scratchFolder() + "/home";
    mkdir(home.c_str(), 0700);
    const std::string socket = orlo::test::serverSocket(), port = closedPort();
    const auto file = [&](const std::string &name, const std::string &text, mode_t mode = 0600) {
        const std::string path = home + "/" + name;
        orlo::test::scratchFile("home/" + name, text);
        chmod(path.c_str(), mode);
        return path;
    };
    const std::string tcp = "Can't connect to server on 'localhost'";
    const std::string viaSocket = "[client]\nsocket=" + socket + "\n";
    const std::string a = file("a.cnf", viaSocket + "user=orlo_a\n");
    const std::string b = file("b.cnf", viaSocket + "user=orlo_b\npassword=not-the-password\n");
    const std::string dir = home + "/conf.d";
    mkdir(dir.c_str(), 0700);
    file("conf.d/1.cnf", "[client]\nuser=orlo_first\n");
    file("conf.d/2.cnf", "[client]\nuser=orlo_dir\n");
    file("conf.d/3.txt", "[client]\nuser=orlo_not_cnf\n");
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
        {"MYSQL_PWD", {"--no-defaults", "-S", socket, "-u", "orlo_env"}, "connected", {"MYSQL_PWD=Env-pw-6620"}},
        {"a file's password over MYSQL_PWD",
         {"--defaults-file=" + file("pw.cnf", viaSocket + "password=Env-pw-6620\n"), "-u", "orlo_env"},
         "connected",
         {"MYSQL_PWD=wrong"}},
    };
    orlo::test::query("CREATE USER IF NOT EXISTS 'orlo_env'@'localhost' IDENTIFIED BY 'Env-pw-6620'");
    orlo::test::query("GRANT SELECT ON ORLO_DB.* TO 'orlo_env'@'localhost'");
    const std::string reply = orlo::test::sampleReply("topology.json");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"HOME=" + home,  "ORLO_DB_SOCKET=",   "ORLO_DB_USER=", "ORLO_DB_HOST=",
                                        "ORLO_DB_PORT=", "ORLO_DB_PASSWORD=", "MYSQL_PWD="};
        for (const std::string &e : c.env) {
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
        client.insert(client.end(), c.args.begin(), c.args.end());
        client.insert(client.end(), {"--batch", "--skip-column-names", "-e", "SELECT CURRENT_USER()"});
        std::vector<std::string> orlo = c.orloArgs.empty() ? c.args : c.orloArgs;
        orlo.insert(orlo.end(), {"--timeout=5", "--plan", "--payload", "/data", "topology", reply});

        const ProgramRun clientRun = orlo::test::runProgram(client, clientOptions);
        const ProgramRun orloRun = orlo::test::orloSync(orlo, orloOptions);
        const std::string clientSaw = clientOutcome(clientRun) + "\n" + clientRun.err;
        const std::string orloSaw = orloOutcome(orloRun) + "\n" + orloRun.err;
        EXPECT_THAT(clientSaw, HasSubstr(c.expected)) << clientRun.out;
        EXPECT_THAT(orloSaw, HasSubstr(c.orloExpected.empty() ? c.expected : c.orloExpected)) << orloRun.out;
        EXPECT_EQ(clientRun.status == 0, orloRun.status == 0) << clientSaw << orloSaw;
    }
    orlo::test::query("DROP USER 'orlo_env'@'localhost'");
}

// A server that stopped answering (SIGSTOP: its socket still takes connections): the tool's
// own timeout ends the wait, whatever connect-timeout an option file sets, 0 included, which
// the client library would take for no limit. The files are the last say: below the command
// line and ORLO_DB_TIMEOUT.
TEST(ConnectionTimeouts, AnOptionFileNeverLengthensOrLiftsTheToolsTimeout) {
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
    };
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
                std::vector<std::string> command = {"timeout", "20"};
                const std::vector<std::string> orlo = orlo::test::orloSyncCommand(args);
                command.insert(command.end(), orlo.begin(), orlo.end());
                return command;
            }(),
            options);
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr("database failure: Lost connection to server at 'handshake: reading initial "
                                     "communication packet'"));
        EXPECT_LT(waited, 10) << "seconds";
    }
}

} // namespace
