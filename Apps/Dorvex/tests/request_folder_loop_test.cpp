// The request-folder loop's own frame: which hook runs on which pass, the wake
// event, restarts, and the stop that ends it. No real time passes: every wait
// is ended by the wake event or skipped by a stop.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "support/daemon_test_env.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

class LoopTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        g_stop_requested = false;
        Load("[Merovane]\nIdleTimeout=45\n");
        ASSERT_NE(g_wake_event, nullptr);
        g_daemon_hooks.maintain_daemon_pool = [this] { calls_.push_back("pool"); };
        g_daemon_hooks.stop_all_daemon_processes = [this] { calls_.push_back("stop-all"); };
    }
    void TearDown() override {
        g_daemon_hooks = {};
        g_stop_requested = false;
        DaemonTest::TearDown();
    }
    void RequestStop() {
        g_stop_requested = true;
        signal_wake_event();
    }

    std::vector<std::string> calls_;
};

TEST_F(LoopTest, FirstPassScansThenWakeUpKeepsThePoolUpAndStopEndsIt) {
    int timed = 0;
    g_daemon_hooks.scan_request_folder = [this](RequestFolderPass& pass) {
        calls_.push_back(std::string("scan first=") + (pass.first_pass ? "1" : "0") +
                         " wait=" + std::to_string(pass.wait_ms));
        pass.first_pass = false;
    };
    g_daemon_hooks.run_timed_work = [&](RequestFolderPass&) {
        calls_.push_back("timed");
        if (++timed == 1) {
            signal_wake_event(); // as the pool does when a process is taken
        } else {
            EXPECT_FALSE(g_wake_event->IsSet()) << "a woken pass resets the event";
            RequestStop();
        }
    };
    CDaemonCore().watch_request_folder();
    EXPECT_EQ(calls_, (std::vector<std::string>{"scan first=1 wait=45000", "timed", "pool", "timed",
                                                "stop-all"}));
}

TEST_F(LoopTest, LaterPassesAreNotFirstAndARestartMakesOneFirstAgain) {
    int timed = 0;
    g_daemon_hooks.scan_request_folder = [this](RequestFolderPass& pass) {
        calls_.push_back(pass.first_pass ? "scan first" : "scan");
        pass.first_pass = false;
        pass.wait_ms = 0; // a file still being written: no wait before the next pass
    };
    g_daemon_hooks.run_timed_work = [&](RequestFolderPass& pass) {
        ++timed;
        if (timed == 2)
            pass.restart = true; // the mail sender started: watch the Outbox too
        if (timed == 4)
            RequestStop();
    };
    CDaemonCore().watch_request_folder();
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"scan first", "scan", "scan first", "scan", "stop-all"}));
}

TEST_F(LoopTest, RestartAskedTogetherWithAStopEndsTheLoop) {
    g_daemon_hooks.run_timed_work = [this](RequestFolderPass& pass) {
        pass.restart = true;
        RequestStop();
    };
    CDaemonCore().watch_request_folder();
    EXPECT_EQ(calls_, (std::vector<std::string>{"stop-all"}));
}

TEST_F(LoopTest, StopFromAnotherThreadEndsTheWait) {
    std::promise<void> waiting;
    g_daemon_hooks.run_timed_work = [&](RequestFolderPass&) { waiting.set_value(); };
    std::thread loop([] { CDaemonCore().watch_request_folder(); });
    waiting.get_future().wait();
    RequestStop(); // the loop waits up to 45 s unless the event ends the wait
    loop.join();
    EXPECT_EQ(calls_, (std::vector<std::string>{"stop-all"}));
}

TEST_F(LoopTest, StopAskedBeforeTheEventExistedIsNotLost) {
    release_configuration(); // no wake event: the signal had nowhere to go
    g_stop_requested = true;
    signal_wake_event();
    CDaemonCore().watch_request_folder();
    EXPECT_EQ(calls_, (std::vector<std::string>{"stop-all"}));
}

TEST_F(LoopTest, WithoutHooksTheLoopStillWaitsAndStops) {
    g_daemon_hooks = {};
    std::thread stopper([this] { RequestStop(); });
    CDaemonCore().watch_request_folder();
    stopper.join();
    EXPECT_TRUE(g_stop_requested);
}

} // namespace
