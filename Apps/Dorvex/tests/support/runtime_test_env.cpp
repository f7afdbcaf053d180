#include "support/runtime_test_env.h"

#include "daemon_config.h"
#include "daemon_pool.h"

#include "platform/timing.h"

#include "support/child_process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

// Generous deadlines: a loaded machine may take seconds to start a sanitized
// process; a passing test never waits for them.
constexpr int kWaitMs = 30000;

void RuntimeTest::SetUp() {
    DaemonTest::SetUp();
    ::setenv("MEROVANE_SYSROOT", dir_.c_str(), 1);
    log_path_ = (dir_ / "runtime.log").string();
    ::setenv("FAKE_RUNTIME_LOG", log_path_.c_str(), 1);
    platform::set_tick_function([this] { return tick_.load(); });
    // Sleeps pass the test's time on and take a real millisecond.
    platform::set_sleep_function([this](std::uint32_t ms) {
        tick_ += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    g_runtime_command = Template(1);
    g_default_company = 1;
    g_idle_timeout = 30;
    g_max_age = 30;
    g_timeout = 5;
    g_shutdown_mode = false;
    g_wake_event = std::make_unique<platform::ManualResetEvent>();
    Pool(0, 0, 4);
}

void RuntimeTest::TearDown() {
    const std::vector<std::uint32_t> pids = SlotPids();
    stop_all_daemon_processes();
    for (std::uint32_t pid : pids) {
        if (pid) {
            EXPECT_TRUE(WaitGone(pid)) << "process " << pid;
        }
    }
    // The runtimes the pool let go during the test end on their own once
    // their input is closed, and may still be writing into the folder (their
    // last log line, their window). Such an id may have been given to another
    // program since: only a fake runtime of that id is waited for.
    for (std::uint32_t pid : LogPids("start ", true)) {
        if (std::find(pids.begin(), pids.end(), pid) != pids.end())
            continue;
        const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::string name;
                std::getline(std::ifstream(comm), name);
                return name != "fake_runtime";
            },
            kWaitMs))
            << "process " << pid;
    }
    g_shutdown_mode = false;
    platform::set_tick_function(nullptr);
    platform::set_sleep_function(nullptr);
    ::unsetenv("FAKE_RUNTIME_LOG");
    ::unsetenv("MEROVANE_SYSROOT");
    DaemonTest::TearDown();
}

void RuntimeTest::Pool(int min_sessions, int idle_sessions, int max_sessions) {
    g_min_sessions = min_sessions;
    g_idle_sessions = idle_sessions;
    g_max_sessions = max_sessions;
    g_daemon_slots.assign(static_cast<std::size_t>(max_sessions), nullptr);
}

std::string RuntimeTest::Template(int company) {
    return std::string(MEROVANE_TEST_HELPER_DIR) + "/fake_runtime VOZE=" + std::to_string(company) +
           " QZPASS=secret M0";
}

std::vector<std::string> RuntimeTest::Log(std::uint32_t pid) const {
    std::vector<std::string> lines;
    std::ifstream f(log_path_);
    std::string line;
    while (std::getline(f, line)) {
        const auto blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        if (pid == 0 || line.compare(0, blank, std::to_string(pid)) == 0)
            lines.push_back(line.substr(blank + 1));
    }
    return lines;
}

std::vector<std::uint32_t> RuntimeTest::LogPids(const std::string& wanted, bool prefix) const {
    std::vector<std::uint32_t> pids;
    std::ifstream f(log_path_);
    std::string line;
    while (std::getline(f, line)) {
        const auto blank = line.find(' ');
        if (blank != std::string::npos &&
            line.compare(blank + 1, prefix ? wanted.size() : std::string::npos, wanted) == 0)
            pids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(0, blank))));
    }
    return pids;
}


bool RuntimeTest::WaitForLog(std::uint32_t pid, const std::string& wanted, bool prefix) const {
    return WaitUntil(
        [&] {
            for (const std::string& line : Log(pid)) {
                if (line == wanted || (prefix && line.rfind(wanted, 0) == 0))
                    return true;
            }
            return false;
        },
        kWaitMs);
}

bool RuntimeTest::WaitGone(std::uint32_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    return WaitUntil([&] { return !std::ifstream(stat); }, kWaitMs);
}

std::vector<std::uint32_t> RuntimeTest::SlotPids() const {
    // Under the pool's lock: a request on another thread may be taking a slot.
    std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
    std::vector<std::uint32_t> pids;
    for (CDaemonSlot* slot : g_daemon_slots)
        pids.push_back(slot ? slot->process_id : 0);
    return pids;
}
