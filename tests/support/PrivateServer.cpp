#include "PrivateServer.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "TestDatabase.h"
#include "Util/SqlConnection.h"
#include "Util/SqlPool.h"

namespace orlo::test {

namespace {

std::string userName() {
    const passwd *pw = getpwuid(geteuid());
    if (!pw) {
        throw std::runtime_error("no name for the current user");
    }
    return pw->pw_name;
}

std::string shellWord(const std::string &word) { return "'" + word + "'"; }

void run(const std::string &command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

std::string makeDirectory(std::string pattern) {
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp " + pattern);
    }
    return pattern;
}

} // namespace

PrivateServer::PrivateServer(std::vector<std::string> flags) : _flags(std::move(flags)) {
    std::filesystem::create_directories(ORLO_TEST_SERVERS_DIR);
    _dir = makeDirectory(std::string(ORLO_TEST_SERVERS_DIR) + "/server.XXXXXX");
    // A socket path over 107 bytes aborts the server.
    _runDir = makeDirectory("/tmp/orlo-db.XXXXXX");
    _socket = _runDir + "/mysqld.sock";
    _generalLog = _dir + "/general.log";
    const std::string user = userName();
    run("mariadb-install-db --no-defaults" + std::string(geteuid() == 0 ? " --user=root" : "") +
        " --datadir=" + shellWord(_dir + "/data") + " --auth-root-authentication-method=socket" +
        " --auth-root-socket-user=" + shellWord(user) + " --skip-test-db >" + shellWord(_dir + "/install.log") + " 2>&1");
    start();
    run("mariadb --no-defaults --socket=" + shellWord(_socket) + " --user=" + shellWord(user) + " <" +
        shellWord(ORLO_TEST_SCHEMA));
}

PrivateServer::~PrivateServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(_runDir, ignored);
    if (!std::getenv("ORLO_KEEP_SERVERS")) {
        std::filesystem::remove_all(_dir, ignored);
    }
}

void PrivateServer::start() {
    std::vector<std::string> args = {"mariadbd", "--no-defaults", "--datadir=" + _dir + "/data", "--socket=" + _socket,
                                     "--skip-networking", "--pid-file=" + _dir + "/mariadbd.pid",
                                     "--log-error=" + _dir + "/error.log", "--innodb-flush-log-at-trx-commit=0",
                                     "--skip-log-bin", "--general-log=1", "--log-output=FILE",
                                     "--general-log-file=" + _generalLog, "--character-set-server=utf8mb4",
                                     "--collation-server=utf8mb4_general_ci"};
    if (geteuid() == 0) {
        args.insert(args.begin() + 2, "--user=root");
    }
    args.insert(args.end(), _flags.begin(), _flags.end());
    _pid = fork();
    if (_pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    const std::string user = userName();
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            throw std::runtime_error("mariadbd exited at start; see " + _dir + "/error.log");
        }
        try {
            toolkit::SqlConnection probe("localhost", 0, "", user, "", "utf8mb4", _socket);
            return;
        } catch (const toolkit::SqlException &) {
            // not accepting connections yet
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop();
    throw std::runtime_error("mariadbd did not start; see " + _dir + "/error.log");
}

void PrivateServer::stop() {
    if (_pid <= 0) {
        return;
    }
    kill(_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(_pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waitpid(_pid, &status, WNOHANG) == 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
    }
    _pid = -1;
}

void PrivateServer::initPool(const std::string &characterSet) const {
    toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", userName(), "", characterSet, _socket);
}

} // namespace orlo::test
