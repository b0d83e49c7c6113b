// The general log is read only up to entries the server finished writing. The server writes
// its log into a pipe here, and the test passes the bytes on into the file that is read, so
// it can leave the file ending midway through an entry, as a busy server does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateServer.h"
#include "Program.h"
#include "TestDatabase.h"

namespace {

// Copies what the server writes into the pipe to `file`. Once held at `after`, it writes up to
// that text and `partly` bytes more, then keeps the rest back until the stream shows `until`.
class Relay {
public:
    explicit Relay(const std::string &dir) : pipe(dir + "general.pipe"), file(dir + "general.log") {
        if (mkfifo(pipe.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo " + pipe);
        }
        std::fclose(std::fopen(file.c_str(), "wb"));
        // A writer of our own keeps the pipe open while no server has it, and its close
        // ends the relay once the server is gone.
        _in = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        _keep = open(pipe.c_str(), O_WRONLY);
        fcntl(_in, F_SETFL, 0);
        _thread = std::thread([this] { run(); });
    }
    ~Relay() {
        close(_keep);
        _thread.join();
        close(_in);
    }

    void hold(const std::string &after, std::size_t partly, const std::string &until) {
        std::lock_guard<std::mutex> lock(_mutex);
        _after = after;
        _from = _seen.size();
        _at = std::string::npos;
        _partly = partly;
        _until = until;
    }
    // Waits until the file ends midway, as held, or `bound` passed; says which.
    bool waitHeld(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, bound, [this] { return _held; });
    }
    // Waits until everything so far holds `text`.
    bool waitFor(const std::string &text, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, bound, [&] { return _seen.find(text) != std::string::npos; });
    }

    const std::string pipe, file;

private:
    void run() {
        const int in = _in;
        const int out = open(file.c_str(), O_WRONLY | O_APPEND);
        std::size_t written = 0;
        char buffer[4096];
        for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
            std::lock_guard<std::mutex> lock(_mutex);
            _seen.append(buffer, static_cast<std::size_t>(n));
            std::size_t upTo = _seen.size();
            if (!_after.empty()) {
                if (_at == std::string::npos) {
                    _at = _seen.find(_after, _from);
                }
                if (_at != std::string::npos && _seen.find(_until, _at) == std::string::npos) {
                    upTo = std::min(upTo, _at + _after.size() + _partly);
                    _held = upTo == _at + _after.size() + _partly;
                } else if (_at != std::string::npos) {
                    _after.clear();
                }
            }
            if (upTo > written) {
                (void)!write(out, _seen.data() + written, upTo - written);
                written = upTo;
            }
            _changed.notify_all();
        }
        close(out);
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _seen, _after, _until;
    std::size_t _partly = 0, _from = 0, _at = std::string::npos;
    bool _held = false;
    int _in = -1, _keep = -1;
    std::thread _thread;
};

TEST(GeneralLog, AnEntryHalfWrittenWhenReadIsNotTakenIntoTheOneBefore) {
    // The servers are started as ORLO_DB_SERVER names them (scripts/lib/db-server).
    const char *server = std::getenv("ORLO_DB_SERVER");
    if (server && std::string(server) == "mysql") {
        GTEST_SKIP() << "MySQL: its server will not log into a pipe (\"Could not use ... for logging\"), which "
                        "this test needs to end the file midway through an entry";
    }
    Relay relay(orlo::test::scratchPath(""));
    {
        orlo::test::PrivateServer server({"--general-log-file=" + relay.pipe});
        orlo::test::Session session(server.socket());
        session.run("SELECT 'caught up'");
        ASSERT_TRUE(relay.waitFor("SELECT 'caught up'\n", std::chrono::seconds(120)))
            << "awaited the server's log in the pipe for 120 s";
        orlo::test::GeneralLog log(relay.file, server.socket());
        // The file ends a few bytes into the entry after the first statement; the rest comes
        // once the log reader has asked the server for its own statement.
        relay.hold("SELECT 'first'\n", 4, "general log read up to here");
        session.run("SELECT 'first'");
        session.run("SELECT 'second'");
        ASSERT_TRUE(relay.waitHeld(std::chrono::seconds(120)))
            << "awaited the file ending midway through the entry after 'first', for 120 s";
        EXPECT_EQ((std::vector<std::string>{"SELECT 'first'", "SELECT 'second'"}), log.statements());
    }
}

} // namespace
