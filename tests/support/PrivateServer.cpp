/*
 * Runs a private database server through a bash script, one verb per step: up, start, stop, down
 * and env. After each up or start, readEnv asks the script for the socket, log and pid, since a
 * restarted server has a new pid. A pid above zero means running; stop and the destructor reset it
 * to -1. initPool hands the socket to the process-wide pool.
 */
#include "PrivateServer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "Program.h"
#include "TestDatabase.h"
#include "Util/SqlPool.h"

namespace orlo::test {

std::string dbServer(const std::vector<std::string> &args) {
    std::vector<std::string> command = {"bash", ORLO_TEST_DB_SERVER};
    command.insert(command.end(), args.begin(), args.end());
    ProgramOptions options;
    // Stderr is merged into the output, so the exception below carries what the script printed on
    // either stream.
    options.mergeErr = true;
    const ProgramRun run = runProgram(command, options);
    if (run.status != 0) {
        throw std::runtime_error("db-server " + (args.empty() ? std::string() : args[0]) + " failed (status " +
                                 std::to_string(run.status) + "):\n" + run.out);
    }
    return run.out;
}

std::map<std::string, std::string> dbServerEnv(const std::string &dir) {
    std::map<std::string, std::string> env;
    std::string text;
    try {
        text = dbServer({"env", dir});
    } catch (const std::runtime_error &) {
        return env; // no server runs there
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so A=b=c gives A the value b=c; lines without one are
        // skipped.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return env;
}

PrivateServer::PrivateServer(std::vector<std::string> flags) : _flags(std::move(flags)) {
    std::filesystem::create_directories(ORLO_TEST_SERVERS_DIR);
    std::string pattern = std::string(ORLO_TEST_SERVERS_DIR) + "/server.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp " + pattern);
    }
    _dir = pattern;
    std::vector<std::string> args = {"up", _dir, ORLO_TEST_SCHEMA};
    args.insert(args.end(), _flags.begin(), _flags.end());
    dbServer(args);
    readEnv();
}

PrivateServer::~PrivateServer() {
    // A destructor must not throw, so a failed shutdown is only printed and the folder is still
    // removed.
    try {
        _pid = -1;
        dbServer({"down", _dir}); // also removes the socket's folder
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    if (!std::getenv("ORLO_KEEP_SERVERS")) {
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
}

void PrivateServer::readEnv() {
    std::map<std::string, std::string> env = dbServerEnv(_dir);
    // The empty map that dbServerEnv returns when the script fails ends up in this check too.
    if (env.count("ORLO_DB_PID") == 0) {
        throw std::runtime_error("the server in " + _dir + " stopped right after its start");
    }
    _socket = env["ORLO_DB_SOCKET"];
    _generalLog = env["ORLO_TEST_GENERAL_LOG"];
    _pid = static_cast<pid_t>(std::stol(env["ORLO_DB_PID"]));
}

void PrivateServer::start() {
    std::vector<std::string> args = {"start", _dir};
    args.insert(args.end(), _flags.begin(), _flags.end());
    dbServer(args);
    readEnv();
}

void PrivateServer::stop() {
    if (_pid <= 0) {
        return;
    }
    // Cleared before the call, so a second stop() returns early even when this one throws.
    _pid = -1;
    dbServer({"stop", _dir});
}

void PrivateServer::initPool(const std::string &characterSet) const {
    toolkit::SqlPool::Instance().Init("localhost", 0, "ORLO_DB", serverUser(), "", characterSet, _socket);
}

} // namespace orlo::test
