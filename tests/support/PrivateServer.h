// A MariaDB server of one test's own, for faults that must not reach the shared server:
// other server flags, a server stopped and started again. Started and stopped through
// scripts/lib/db-server, the launcher the scripts use, so mariadbd's flags live there:
// data and temporary tables in a fresh folder under the build tree, a socket only.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orlo::test {

// Runs the launcher with `args`; returns what it printed, or throws with its output
// (the server's own error when it could not start) and its status.
std::string dbServer(const std::vector<std::string> &args);

// The connection lines `db-server env DIR` prints (ORLO_DB_SOCKET=..., ...), empty when no
// server runs on `dir`.
std::map<std::string, std::string> dbServerEnv(const std::string &dir);

class PrivateServer {
public:
    // Installs a fresh server with `flags` added to mariadbd's, starts it, loads the schema.
    explicit PrivateServer(std::vector<std::string> flags = {});
    ~PrivateServer();
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    void start(); // again on the same data, after stop()
    void stop();  // a normal shutdown; connections are cut

    // Points the process-wide pool at this server.
    void initPool(const std::string &characterSet = "utf8mb4") const;

    const std::string &socket() const { return _socket; }
    const std::string &generalLog() const { return _generalLog; }
    pid_t pid() const { return _pid; } // -1 while stopped

private:
    void readEnv();

    std::vector<std::string> _flags;
    std::string _dir, _socket, _generalLog;
    pid_t _pid = -1;
};

} // namespace orlo::test
