/*
 * Drives a logger whose writer works in the background and compares the files it leaves behind
 * byte for byte. The fixture supplies a fixed clock, a short retry pause and a counter fed by the
 * writer's idle hook; tests log, wait for the counter or for Flush, and only then read the file.
 * Where the writer must fail to open its file, a second handle holds it or its folder is removed.
 * The hooks use objects owned by the test, so those must outlive the logger.
 */
#include "orv/log/clogger.h"

#include "support/local_time.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace {

using orv::Clogger;
using orvtest::ReadWholeFile;

// Counts the writer's idle points so a test can wait for a burst to end.
class IdleCounter {
public:
    // The hook keeps a pointer to this counter, so the counter must outlive each logger that was
    // given it.
    std::function<void()> hook() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            cv_.notify_all();
        };
    }
    // Waits until the writer has emptied its queue `n` times in all.
    void WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; }));
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

class CloggerTest : public ::testing::Test {
protected:
    Clogger::Options Options(std::optional<std::string> computer, std::optional<std::string> user) {
        Clogger::Options o;
        o.now = [this] { return now_.load(); };
        o.computer = std::move(computer);
        o.user = std::move(user);
        o.onIdle = idle_.hook();
        o.retryPause = std::chrono::milliseconds(1);
        return o;
    }

    orvtest::TempDir dir_;
    IdleCounter idle_;
    // Atomic, so that a test can move the date while a logger is running.
    std::atomic<std::int64_t> now_{LocalTime(2024, 3, 5, 14, 7, 9)};
};

TEST_F(CloggerTest, LinesCarryTimeNamesAndCrLf) {
    struct Case {
        std::optional<std::string> computer, user;
        std::string expected;
    };
    const Case cases[] = {
        {"SERVER1", "orvsvc", "2024/03/05 14:07:09 [SERVER1] [orvsvc] Listening on port 1022\r\n"},
        {"SERVER1", "", "2024/03/05 14:07:09 [SERVER1] Listening on port 1022\r\n"},
        {"", "orvsvc", "2024/03/05 14:07:09 [orvsvc] Listening on port 1022\r\n"},
        {"", "", "2024/03/05 14:07:09 Listening on port 1022\r\n"},
        {std::string(60, 'c'), "u",
         "2024/03/05 14:07:09 [" + std::string(49, 'c') + "] [u] Listening on port 1022\r\n"},
    };
    // All the loggers in the loop share idle_, so the total to wait for grows by one with each
    // case.
    int bursts = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string path = dir_.file("case" + std::to_string(i) + ".log");
        {
            Clogger log(Options(cases[i].computer, cases[i].user));
            log.SetFile(path);
            EXPECT_EQ(log.Log("Listening on port %d", 1022), 1);
            idle_.WaitFor(++bursts);
        }
        EXPECT_EQ(ReadWholeFile(path), cases[i].expected) << i;
    }
}

TEST_F(CloggerTest, LongAndMultiLineMessagesAreWrittenWhole) {
    std::string path = dir_.file("long.log");
    Clogger log(Options("", ""));
    log.SetFile(path);
    // The different last character shows that the end of a long message is kept. In the second
    // message the bare "\n" is written as "\r\n", without a new time stamp.
    std::string big(5000, 'x');
    big[4999] = 'y';
    log.Log("%s", big.c_str());
    log.Log("first\nsecond");
    idle_.WaitFor(1);
    // Wait for both lines: they may have come in one burst or two.
    std::string want = "2024/03/05 14:07:09 " + big + "\r\n2024/03/05 14:07:09 first\r\nsecond\r\n";
    orvtest::Eventually([&] { return ReadWholeFile(path) == want; });
    EXPECT_EQ(ReadWholeFile(path), want);
}

TEST_F(CloggerTest, BurstsAppendAndDatePatternsPickTheFile) {
    Clogger log(Options("", ""));
    log.SetFile(dir_.file("orv-%Y%m%d.log"));
    log.Log("day one");
    // Waiting here and after the next message ensures that both are written before the clock
    // moves; otherwise they could land in the next day's file.
    idle_.WaitFor(1);
    log.Log("day one again");
    idle_.WaitFor(2);
    now_ = LocalTime(2024, 3, 6, 0, 0, 1);
    log.Log("day two");
    idle_.WaitFor(3);
    EXPECT_EQ(ReadWholeFile(dir_.file("orv-20240305.log")),
              "2024/03/05 14:07:09 day one\r\n2024/03/05 14:07:09 day one again\r\n");
    EXPECT_EQ(ReadWholeFile(dir_.file("orv-20240306.log")), "2024/03/06 00:00:01 day two\r\n");
}

TEST_F(CloggerTest, FileHeldByAnotherWriterDropsTheBurst) {
    std::string path = dir_.file("held.log");
    platform::File holder;
    // Sharing for reading only keeps the logger from opening the file for writing, while the test
    // can still read it.
    ASSERT_EQ(holder.Open(path, platform::AccessWrite, platform::ShareRead, platform::Disposition::OpenAlways), 0u);

    // The first pause waits until the second message is queued, so both
    // messages belong to one burst.
    std::atomic<int> retries{0};
    std::mutex m;
    std::condition_variable cv;
    bool retrying = false, secondQueued = false;
    auto options = Options("", "");
    options.onRetry = [&](int) {
        ++retries;
        std::unique_lock<std::mutex> lock(m);
        retrying = true;
        cv.notify_all();
        // The hook runs as part of the writer's retry, so blocking here holds the burst open.
        // Waiting on the condition variable releases the mutex, which lets the test queue its
        // second message; later retries pass straight through because the flag stays set.
        cv.wait(lock, [&] { return secondQueued; });
    };
    Clogger log(options);
    log.SetFile(path);
    log.Log("lost one");
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return retrying; });
    }
    log.Log("lost two");
    {
        std::lock_guard<std::mutex> lock(m);
        secondQueued = true;
        cv.notify_all();
    }
    idle_.WaitFor(1);
    // One round of attempts for the burst, not one per message.
    EXPECT_EQ(retries.load(), Clogger::kOpenAttempts - 1);
    EXPECT_EQ(ReadWholeFile(path), "");

    holder.Close();
    log.Log("kept");
    idle_.WaitFor(2);
    EXPECT_EQ(ReadWholeFile(path), "2024/03/05 14:07:09 kept\r\n");
    // The count has not moved: with the file free again, the first attempt succeeded.
    EXPECT_EQ(retries.load(), Clogger::kOpenAttempts - 1);
}

TEST_F(CloggerTest, FileInMissingFolderDropsMessagesWithoutRetrying) {
    std::atomic<int> retries{0};
    auto options = Options("", "");
    options.onRetry = [&](int) { ++retries; };
    Clogger log(options);
    log.SetFile(dir_.file("x.log"));
    // The folder goes only after SetFile, which throws for a folder that does not exist.
    std::filesystem::remove_all(dir_.path());
    log.Log("nowhere");
    idle_.WaitFor(1);
    EXPECT_EQ(retries.load(), 0);
}

TEST_F(CloggerTest, DestroyDuringRetryReturnsPromptly) {
    std::string path = dir_.file("held.log");
    platform::File holder;
    ASSERT_EQ(holder.Open(path, platform::AccessWrite, platform::ShareRead, platform::Disposition::OpenAlways), 0u);

    std::mutex m;
    std::condition_variable cv;
    bool retrying = false;
    auto options = Options("", "");
    // With an hour's pause, the destructor can return within the bound only by cutting the pause
    // short.
    options.retryPause = std::chrono::hours(1);
    options.onRetry = [&](int) {
        std::lock_guard<std::mutex> lock(m);
        retrying = true;
        cv.notify_all();
    };
    // Held by pointer so that destruction happens at a chosen point and can be timed.
    auto log = std::make_unique<Clogger>(options);
    log->SetFile(path);
    log->Log("waiting");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return retrying; }));
    }
    auto start = std::chrono::steady_clock::now();
    log.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(ReadWholeFile(path), "");
}

TEST_F(CloggerTest, FlushWaitsUntilEverythingQueuedIsWritten) {
    std::string path = dir_.file("flush.log");
    Clogger log(Options("", ""));
    EXPECT_TRUE(log.Flush(std::chrono::milliseconds(0))); // nothing queued
    log.SetFile(path);
    std::string want;
    for (int i = 0; i < 200; ++i) {
        log.Log("line %d", i);
        want += "2024/03/05 14:07:09 line " + std::to_string(i) + "\r\n";
    }
    // The writer may take the 200 messages in any number of bursts, so the idle count could not
    // tell when the last one is written; Flush can.
    ASSERT_TRUE(log.Flush(std::chrono::seconds(30)));
    EXPECT_EQ(ReadWholeFile(path), want);
}

TEST_F(CloggerTest, FlushGivesUpAfterItsLimit) {
    std::string path = dir_.file("held.log");
    platform::File holder;
    ASSERT_EQ(holder.Open(path, platform::AccessWrite, platform::ShareRead, platform::Disposition::OpenAlways), 0u);
    auto options = Options("", "");
    // The next attempt is an hour away, so the message is still queued when the 20 ms run out, and
    // Flush reports that by returning false.
    options.retryPause = std::chrono::hours(1);
    Clogger log(options);
    log.SetFile(path);
    log.Log("held");
    EXPECT_FALSE(log.Flush(std::chrono::milliseconds(20)));
}

TEST_F(CloggerTest, SetFileTakesTheCanonicalFolder) {
    Clogger log(Options("", ""));
    std::filesystem::create_directory(dir_.file("sub"));
    log.SetFile(dir_.file("sub/../sub/./a-%Y.log"));
    // The expected folder is made canonical too, since the temporary folder may itself be reached
    // through a symbolic link. The "%Y" stays as it is: only the folder is resolved here, and the
    // date is filled in when writing.
    std::string canonical = std::filesystem::canonical(dir_.path()).string();
    EXPECT_EQ(log.FilePattern(), canonical + "/sub/a-%Y.log");

    EXPECT_THROW(log.SetFile(dir_.file("missing/a.log")), std::filesystem::filesystem_error);
    // A failed SetFile leaves the earlier pattern in force.
    EXPECT_EQ(log.FilePattern(), canonical + "/sub/a-%Y.log");

    log.SetFile("");
    EXPECT_EQ(log.FilePattern(), "");
    log.Log("nothing is written");
    // Without a file the message is discarded, but the writer still empties its queue and reports
    // idle.
    idle_.WaitFor(1);
}

TEST_F(CloggerTest, LogfileVariableSetsTheStartingFile) {
    struct Case {
        std::string value;
        std::string expected;
    };
    std::string canonical = std::filesystem::canonical(dir_.path()).string();
    const Case cases[] = {
        {dir_.file("env.log"), canonical + "/env.log"},
        {"", ""},
        {dir_.file("no/such/folder/env.log"), ""}, // never crashes the program
    };
    for (const auto& c : cases) {
        // The constructor reads the variable, so it must be set first. A folder that does not
        // exist would make SetFile throw; here the logger just starts without a file.
        setenv("LOGFILE", c.value.c_str(), 1);
        Clogger log(Options("", ""));
        EXPECT_EQ(log.FilePattern(), c.expected) << c.value;
    }
    // Removed so that loggers created later in this process start without a file.
    unsetenv("LOGFILE");
}

} // namespace
