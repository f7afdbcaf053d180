// A helper program of the tests run as a second process (posix_spawn, no
// shell) and driven over its standard input: one command line in, one reply
// line out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvtest {

class HelperProcess {
public:
    // `program` is the helper's name in MEROVANE_TEST_HELPER_DIR.
    explicit HelperProcess(const std::string& program);
    // Sends "quit", closes the pipes and reaps the child (killing it when it
    // has not ended within 5 s).
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void Send(const std::string& line);
    // The next reply line; nullopt when none came within the timeout or the helper ended.
    std::optional<std::string> Reply(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True when a complete reply line is waiting now.
    bool ReplyWaiting();
    // Send and wait for the reply ("" when none came).
    std::string Command(const std::string& line);

private:
    bool FillFor(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffered_;
};

// True when an open file other than the caller's own holds a lock on the byte
// at `offset` of `path` (asks the system; takes no lock).
bool ByteLockedByOther(const std::string& path, unsigned long long offset);

// Polls `condition` until it holds or 30 s pass; returns its last value.
template <typename Fn> bool Eventually(Fn condition);

} // namespace orvtest

#include <thread>
template <typename Fn> bool orvtest::Eventually(Fn condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
