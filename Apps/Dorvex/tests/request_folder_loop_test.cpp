// The request-folder loop's own frame: which hook runs on which pass, the wake
// event, the folders' change notifications, restarts, and the stop that ends
// it. No real time passes: every wait is ended by the wake event, a change in
// a watched folder (whose notification the system queues before the change's
// call returns), or skipped by a stop.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "daemon_pool.h"
#include "request_folder.h"
#include "support/daemon_test_env.h"

#include <filesystem>
#include <fstream>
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

// The loop over a request folder that exists: "Requests" below the test
// folder, named the Windows way as Dorvex.ini names it.
class WatchedLoopTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        std::filesystem::create_directory(dir_ / "Requests");
        g_request_folder = "Requests\\";
        g_daemon_hooks.scan_request_folder = [this](RequestFolderPass& pass) {
            calls_.push_back(pass.first_pass ? "scan first" : "scan");
            pass.first_pass = false;
        };
    }
    void Drop(const std::string& name) const { std::ofstream(dir_ / name) << "<r/>"; }
    // Runs the loop; the timed work of pass n (from 1) does steps[n - 1].
    void RunLoop(const std::vector<std::function<void(RequestFolderPass&)>>& steps) {
        std::size_t pass_number = 0;
        g_daemon_hooks.run_timed_work = [&](RequestFolderPass& pass) {
            calls_.push_back("timed");
            if (pass_number < steps.size())
                steps[pass_number++](pass);
            else
                RequestStop();
        };
        CDaemonCore().watch_request_folder();
    }
};

TEST_F(WatchedLoopTest, AFileDroppedIntoTheFolderEndsTheWait) {
    RunLoop({[this](RequestFolderPass&) { Drop("Requests/a.RQX"); }});
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"scan first", "timed", "scan", "timed", "stop-all"}));
    EXPECT_TRUE(events_.empty()) << events_.front().message;
}

TEST_F(WatchedLoopTest, AChangeThatCameWithAWakeUpIsScannedToo) {
    RunLoop({
        [this](RequestFolderPass&) {
            signal_wake_event(); // the lowest handle: it ends the wait
            Drop("Requests/a.RQX");
        },
        [](RequestFolderPass&) { signal_wake_event(); }, // a wake-up alone: no scan
    });
    EXPECT_EQ(calls_, (std::vector<std::string>{"scan first", "timed", "pool", "scan", "timed",
                                                "pool", "timed", "stop-all"}));
}

TEST_F(WatchedLoopTest, ARemovedFolderIsLoggedAndWatchedAgainOnceBack) {
    RunLoop({
        [this](RequestFolderPass&) { std::filesystem::remove(dir_ / "Requests"); },
        [this](RequestFolderPass&) {
            std::filesystem::create_directory(dir_ / "Requests");
            signal_wake_event(); // no notification to end this wait
        },
        [this](RequestFolderPass&) { Drop("Requests/back.RQX"); },
    });
    EXPECT_EQ(calls_, (std::vector<std::string>{"scan first", "timed", "scan", "timed", "pool",
                                                "timed", "scan", "timed", "stop-all"}));
    std::vector<std::string> messages;
    for (const RecordedEvent& e : events_)
        messages.push_back(e.message);
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Could not read change notification handle on Requests/ with error 3",
                  "Could not open change notification handle on Requests/ with error 3"}));
}

TEST_F(WatchedLoopTest, ARestartInShutdownModeKeepsTheMarker) {
    // The pool's upkeep and stop move the SHUTDOWN state as the pool does.
    g_daemon_hooks.maintain_daemon_pool = [this] {
        calls_.push_back("pool");
        g_shutdown_mode = false;
    };
    g_daemon_hooks.stop_all_daemon_processes = [this] {
        calls_.push_back("stop-all");
        g_shutdown_mode = true;
    };
    g_daemon_hooks.scan_request_folder = [this](RequestFolderPass& pass) {
        calls_.push_back(pass.first_pass ? "scan first" : "scan");
        scan_request_folder(pass);
    };
    RunLoop({
        [this](RequestFolderPass&) { Drop("Requests/SHUTDOWN"); }, // created while running
        [](RequestFolderPass& pass) { pass.restart = true; },      // as the mail sender starts
    });
    g_shutdown_mode = false;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "Requests/SHUTDOWN"));
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"scan first", "pool", "timed", "scan", "stop-all", "timed",
                                        "scan first", "stop-all", "timed", "stop-all"}));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].message,
              "Entering SHUTDOWN mode. Processing of requests has been disabled");
}

TEST_F(WatchedLoopTest, TheOutboxIsWatchedWhileTheMailSenderIsStarted) {
    std::filesystem::create_directory(dir_ / "Outbox");
    int state = 2;
    bool changed = false;
    g_daemon_hooks.mail_sender_state = [&] { return state; };
    g_daemon_hooks.mail_outbox = [] { return MailOutbox{"Outbox\\", "*.EML"}; };
    g_daemon_hooks.poll_mail_sender = [&] { return std::exchange(changed, false); };
    std::vector<std::string> folders;
    g_daemon_hooks.scan_request_folder = [&](RequestFolderPass& pass) {
        std::string seen = pass.first_pass ? "first:" : "later:";
        for (const WatchedFolder& f : pass.folders)
            seen += " " + f.folder + f.pattern + (f.mail ? "(mail)" : "");
        folders.push_back(seen);
        pass.first_pass = false;
    };
    std::size_t pass_number = 0;
    g_daemon_hooks.run_timed_work = [&](RequestFolderPass& pass) {
        switch (pass_number++) {
        case 0: // the sender starts; its upkeep reports it
            state = 3;
            changed = true;
            break;
        case 1:
            Drop("Outbox/m.eml");
            break;
        default:
            RequestStop();
        }
        // The upkeep runs last, as the timed work runs it.
        if (g_daemon_hooks.poll_mail_sender())
            pass.restart = true;
    };
    CDaemonCore().watch_request_folder();
    EXPECT_EQ(folders, (std::vector<std::string>{
                           "first: Requests/*.RQX",
                           "first: Requests/*.RQX Outbox/*.EML(mail)",
                           "later: Requests/*.RQX Outbox/*.EML(mail)",
                       }));
    EXPECT_TRUE(events_.empty()) << events_.front().message;
}

} // namespace
