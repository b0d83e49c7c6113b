// A MariaDB server of one test's own, for faults that must not reach the shared server:
// other server flags, a server stopped and started again. Data in a fresh folder under the
// build tree, a socket in a short folder of its own, networking off; stopped by its pid.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace orlo::test {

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
    pid_t pid() const { return _pid; }

private:
    std::vector<std::string> _flags;
    std::string _dir, _runDir, _socket, _generalLog;
    pid_t _pid = -1;
};

} // namespace orlo::test
