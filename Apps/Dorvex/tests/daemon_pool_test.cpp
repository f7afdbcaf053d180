#include "daemon_config.h"
#include "daemon_pool.h"

#include "support/child_process.h"
#include "support/runtime_test_env.h"

#include "platform/timing.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using RuntimePool = RuntimeTest;

// Releases a slot as request processing does.
void Release(CDaemonSlot* slot, bool dead = false) {
    slot->dead = slot->dead || dead;
    slot->last_release = platform::tick_count();
    slot->busy.store(false, std::memory_order_release);
}

// The fake runtime's log line for a pooled process's start.
std::string StartLine(int company) {
    return "start " + std::string(MEROVANE_TEST_HELPER_DIR) +
           "/fake_runtime|VOZE=" + std::to_string(company) + "|QZPASS=secret|M0";
}

bool HasError(const std::vector<RecordedEvent>& events, const std::string& text) {
    for (const RecordedEvent& e : events) {
        if (e.message == text && e.type == 1)
            return true;
    }
    return false;
}

TEST_F(RuntimePool, CommandLineCarriesTheCompanyAndTheCommand) {
    g_runtime_command = "VW61.exe VOZE=1 QZPASS=pw M0";
    struct Case {
        int company;
        const char* command;
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {1, nullptr, "VW61.exe VOZE=1 QZPASS=pw M0", {"VW61.exe", "VOZE=1", "QZPASS=pw", "M0"}},
        {12, nullptr, "VW61.exe VOZE=12 QZPASS=pw M0", {"VW61.exe", "VOZE=12", "QZPASS=pw", "M0"}},
        {12, "M1", "VW61.exe VOZE=12 QZPASS=pw M1", {"VW61.exe", "VOZE=12", "QZPASS=pw", "M1"}},
        // The command text is one argument: blanks and quotes add none.
        {1,
         "a \"b\" c",
         "VW61.exe VOZE=1 QZPASS=pw a \"b\" c",
         {"VW61.exe", "VOZE=1", "QZPASS=pw", "a \"b\" c"}},
    };
    for (const Case& c : cases) {
        char buffer[1024];
        make_runtime_command_line(buffer, c.company, c.command);
        EXPECT_STREQ(buffer, c.line);
        EXPECT_EQ(runtime_arguments(build_runtime_command_line(c.company, c.command)), c.args)
            << c.line;
    }
    EXPECT_TRUE(events_.empty());

    // A long command is cut so that the line stays within 1023 characters.
    const std::string long_command(2000, 'x');
    char buffer[1024];
    make_runtime_command_line(buffer, 1, long_command.c_str());
    EXPECT_EQ(std::string(buffer).size(), 1023u);
}

TEST_F(RuntimePool, TheProgramIsStartedFromAWindowsFormTemplate) {
    const std::string helpers = MEROVANE_TEST_HELPER_DIR;
    // The helper folder the Windows way: relative to the current folder, and
    // through a drive letter with the name's case as Windows ignores it.
    const std::string relative = std::filesystem::relative(helpers, dir_).string();
    std::string windows_relative = relative;
    std::replace(windows_relative.begin(), windows_relative.end(), '/', '\\');
    ::setenv("MEROVANE_DRIVE_T", helpers.c_str(), 1);
    struct Case {
        std::string program; // as MerovanePath writes it
        std::string started; // as it was run
    };
    const Case cases[] = {
        {windows_relative + "\\fake_runtime", relative + "/fake_runtime"},
        {"T:\\FAKE_RUNTIME", helpers + "/fake_runtime"},
    };
    Pool(1, 0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        g_runtime_command = "\"" + c.program + "\" VOZE=1 QZPASS=secret M0";
        maintain_daemon_pool();
        const std::uint32_t pid = SlotPids()[0];
        ASSERT_NE(pid, 0u);
        EXPECT_TRUE(WaitForLog(pid, "start " + c.started + "|VOZE=1|QZPASS=secret|M0"));
        stop_all_daemon_processes();
        EXPECT_TRUE(WaitGone(pid));
    }
    ::unsetenv("MEROVANE_DRIVE_T");
    EXPECT_TRUE(events_.empty()) << events_.front().message;
}

TEST_F(RuntimePool, CommandLineFaultsAreLoggedWithThePasswordMasked) {
    g_runtime_command = "VW61.exe QZPASS=pw M0";
    EXPECT_EQ(build_runtime_command_line(5, nullptr).line, "VW61.exe QZPASS=pw M0");
    EXPECT_TRUE(
        HasError(events_, "Could not find VOZE= in MerovanePath \"VW61.exe QZPASS=*** M0\""));

    events_.clear();
    g_runtime_command = "VW61.exe VOZE=1";
    const RuntimeCommandLine line = build_runtime_command_line(12, "M1");
    EXPECT_EQ(line.line, "VW61.exe VOZE=12");
    EXPECT_EQ(line.command_at, std::string::npos);
    EXPECT_TRUE(HasError(events_, "Could not find menu code in MerovanePath \"VW61.exe VOZE=1\""));
    for (const RecordedEvent& e : events_)
        EXPECT_EQ(e.message.find("pw"), std::string::npos);
}

TEST_F(RuntimePool, UpkeepKeepsMinSessionsOfTheDefaultCompany) {
    Pool(2, 1, 5);
    maintain_daemon_pool();
    const auto pids = SlotPids();
    ASSERT_NE(pids[0], 0u);
    ASSERT_NE(pids[1], 0u);
    EXPECT_EQ(pids[2], 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g_daemon_slots[i]->company, 1);
        EXPECT_TRUE(WaitForLog(pids[i], StartLine(1)));
    }
    // A second upkeep changes nothing: both count as spare from their start.
    maintain_daemon_pool();
    EXPECT_EQ(SlotPids(), pids);
}

TEST_F(RuntimePool, ProcessesOfAnotherCompanyCarryItsNumberAndAreOnlyReapedWhenOld) {
    Pool(1, 0, 4);
    maintain_daemon_pool();
    CDaemonSlot* other = acquire_daemon_process(12, false);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(g_wake_event->IsSet());
    const std::uint32_t other_pid = other->process_id;
    ASSERT_TRUE(WaitForLog(other_pid, StartLine(12)));
    Release(other);
    maintain_daemon_pool();
    EXPECT_EQ(SlotPids()[1], other_pid); // not the upkeep's business while young

    // MaxAge later both are reaped; the default company's is replaced at once.
    const std::uint32_t default_pid = SlotPids()[0];
    tick_ += 30 * 60000;
    maintain_daemon_pool();
    const auto after = SlotPids();
    EXPECT_NE(after[0], 0u);
    EXPECT_NE(after[0], default_pid);
    EXPECT_EQ(after[1], 0u);
    EXPECT_TRUE(WaitGone(other_pid));
    EXPECT_TRUE(WaitGone(default_pid));
    EXPECT_TRUE(WaitForLog(other_pid, "exit"));
}

TEST_F(RuntimePool, IdleSparesAreStoppedAfterIdleTimeout) {
    Pool(1, 1, 4);
    maintain_daemon_pool(); // one process, spare
    CDaemonSlot* first = acquire_daemon_process(1, false);
    ASSERT_EQ(first, g_daemon_slots[0]);
    maintain_daemon_pool(); // the spare was taken: a second one starts
    ASSERT_NE(g_daemon_slots[1], nullptr);
    const std::uint32_t second_pid = g_daemon_slots[1]->process_id;
    Release(first);
    // Just released: not spare yet, so both stay.
    maintain_daemon_pool();
    EXPECT_NE(g_daemon_slots[1], nullptr);
    // IdleTimeout later both are spare: the highest-numbered one goes.
    tick_ += 30 * 1000;
    maintain_daemon_pool();
    EXPECT_NE(g_daemon_slots[0], nullptr);
    EXPECT_EQ(g_daemon_slots[1], nullptr);
    EXPECT_TRUE(WaitGone(second_pid));
}

TEST_F(RuntimePool, AgesAreMeasuredAcrossTheTickWrap) {
    Pool(1, 0, 2);
    tick_ = 0xFFFFFF00u; // 256 ms before the tick count wraps
    maintain_daemon_pool();
    const std::uint32_t pid = SlotPids()[0];
    ASSERT_NE(pid, 0u);
    tick_ += 1000; // wrapped: a small unsigned difference, not an old process
    maintain_daemon_pool();
    EXPECT_EQ(SlotPids()[0], pid);
    tick_ += 30 * 60000;
    maintain_daemon_pool();
    EXPECT_NE(SlotPids()[0], pid);
    EXPECT_TRUE(WaitGone(pid));
}

TEST_F(RuntimePool, AllSlotsBusyGivesNoProcess) {
    Pool(0, 0, 2);
    CDaemonSlot* a = acquire_daemon_process(1, false);
    CDaemonSlot* b = acquire_daemon_process(1, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(acquire_daemon_process(1, false), nullptr);
    Release(a);
    EXPECT_EQ(acquire_daemon_process(1, false), a); // reused, not restarted
    Release(a);
    Release(b);
}

TEST_F(RuntimePool, AFullPoolMakesRoomForAnotherCompany) {
    Pool(3, 0, 3);
    maintain_daemon_pool();
    const auto pids = SlotPids();
    CDaemonSlot* other = acquire_daemon_process(2, false);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(g_daemon_slots[2], other);
    EXPECT_EQ(other->company, 2);
    EXPECT_EQ(SlotPids()[0], pids[0]);
    EXPECT_EQ(SlotPids()[1], pids[1]);
    EXPECT_TRUE(WaitGone(pids[2]));
    Release(other);
}

TEST_F(RuntimePool, ADeadProcessIsReapedAfterItsReleaseAndNeverReused) {
    Pool(0, 0, 4);
    CDaemonSlot* slot = acquire_daemon_process(1, false);
    ASSERT_NE(slot, nullptr);
    const std::uint32_t pid = slot->process_id;
    slot->dead = true;
    maintain_daemon_pool();
    EXPECT_EQ(g_daemon_slots[0], slot); // busy: left alone
    Release(slot);
    // The next request gets a new process, not the dead one.
    CDaemonSlot* next = acquire_daemon_process(1, false);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->process_id, pid);
    Release(next);
    EXPECT_TRUE(WaitGone(pid));
}

TEST_F(RuntimePool, StopAllWaitsForTheBusyProcessAndStartsNoneInShutdownMode) {
    Pool(2, 0, 4);
    maintain_daemon_pool();
    const auto pids = SlotPids();
    CDaemonSlot* slot = acquire_daemon_process(1, false);
    ASSERT_NE(slot, nullptr);
    std::atomic<bool> released{false};
    std::thread request([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        Release(slot);
    });
    stop_all_daemon_processes();
    EXPECT_TRUE(released);
    request.join();
    for (CDaemonSlot* s : g_daemon_slots)
        EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(g_shutdown_mode);
    EXPECT_EQ(acquire_daemon_process(1, false), nullptr);
    for (std::uint32_t pid : pids)
        EXPECT_TRUE(WaitGone(pid));
    // The next upkeep leaves SHUTDOWN mode and starts processes again.
    maintain_daemon_pool();
    EXPECT_FALSE(g_shutdown_mode);
    EXPECT_NE(g_daemon_slots[0], nullptr);
}

TEST_F(RuntimePool, AProgramThatCannotStartIsLogged) {
    g_runtime_command = "/nonexistent/VW61.exe VOZE=1 QZPASS=pw M0";
    EXPECT_EQ(acquire_daemon_process(1, false), nullptr);
    EXPECT_TRUE(HasError(events_, "Could not start Skarvel process with error 2"));
    EXPECT_EQ(g_daemon_slots[0], nullptr);
    g_runtime_command.clear();
    events_.clear();
    EXPECT_EQ(acquire_daemon_process(1, false), nullptr);
    EXPECT_TRUE(HasError(events_, "Could not start Skarvel process with error 87"));
}

TEST_F(RuntimePool, TheRuntimeWindowIsFoundByProcessId) {
    CDaemonSlot* slot = acquire_daemon_process(1, false);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return find_runtime_window(slot->process_id); }));
    EXPECT_FALSE(find_runtime_window(slot->process_id + 100000));
    Release(slot);
}

} // namespace
