// The logger's real pause between open attempts.
#include "orv/log/clogger.h"

#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

TEST(CloggerSlow, WriterWaitsForAFileReleasedWithinTheRetries) {
    orvtest::TempDir dir;
    std::string path = dir.file("held.log");
    platform::File holder;
    // The holder shares the file for reading only, so the logger's own open for writing fails
    // until Close.
    ASSERT_EQ(holder.Open(path, platform::AccessWrite, platform::ShareRead, platform::Disposition::OpenAlways), 0u);

    std::mutex m;
    std::condition_variable cv;
    int retries = 0;
    bool idle = false;
    // retryPause is left alone here, so the default pause applies.
    orv::Clogger::Options options;
    options.computer = "";
    options.user = "";
    options.onRetry = [&](int) {
        std::lock_guard<std::mutex> lock(m);
        ++retries;
        cv.notify_all();
    };
    options.onIdle = [&] {
        std::lock_guard<std::mutex> lock(m);
        idle = true;
        cv.notify_all();
    };
    orv::Clogger log(options);
    log.SetFile(path);
    auto start = std::chrono::steady_clock::now();
    log.Log("after the wait");
    {
        std::unique_lock<std::mutex> lock(m);
        // The file is released only after three retries, so the message must have outlived several
        // failed opens.
        cv.wait(lock, [&] { return retries >= 3; });
    }
    holder.Close();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return idle; }));
        EXPECT_GE(retries, 3);
        EXPECT_LT(retries, 50);
    }
    // Three retry notices have at least two full pauses between them, which is what this lower
    // bound measures.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    std::string text = orvtest::ReadWholeFile(path);
    EXPECT_NE(text.find(" after the wait\r\n"), std::string::npos) << text;
}

} // namespace
