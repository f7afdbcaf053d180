// A fixture for tests that run real runtime processes (the fake runtime
// program) through the pool: the state folder for their windows and their log
// file lie in the test folder, the pool settings are set directly, the tick
// count is the test's own, and sleeps are short real ones.
#pragma once

#include "support/copy_sheet.h"
#include "support/daemon_test_env.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class RuntimeTest : public DaemonTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets the pool sizes and makes the slot array.
    void Pool(int min_sessions, int idle_sessions, int max_sessions);
    // The fake runtime program's command-line template for a company.
    static std::string Template(int company);

    // The fake runtime's log lines, without the process-id column, for one
    // process (all processes when pid is 0).
    std::vector<std::string> Log(std::uint32_t pid = 0) const;
    // The processes that logged the line (a line that begins with it, with
    // prefix).
    std::vector<std::uint32_t> LogPids(const std::string& line, bool prefix = false) const;
    // Waits (up to 30 s) until the log holds the line for the process
    // (a line that begins with it, with prefix).
    bool WaitForLog(std::uint32_t pid, const std::string& line, bool prefix = false) const;
    // Waits (up to 30 s) until /proc no longer lists the process: it
    // has ended and been reaped, no zombie left behind.
    static bool WaitGone(std::uint32_t pid);
    // The process ids of the occupied slots (0 for free ones), read under the
    // pool's lock.
    std::vector<std::uint32_t> SlotPids() const;

    std::atomic<std::uint32_t> tick_{1000};
    std::string log_path_;
};
