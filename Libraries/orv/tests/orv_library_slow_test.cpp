// Start-up attaches the library's error log to the SQL layer; the log's writer
// thread puts the line on disk in its own time.
#include "orv/library/orv_library.h"
#include "orv/log/errorlog.h"
#include "orv/sql/sql_error_log.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(OrvLibrarySlow, StartUpSendsSqlErrorLinesToTheLibraryErrorLog) {
    orvtest::TempDir dir;
    const std::string path = dir.file("errors.log");
    orv::LibraryErrorLog().SetFile(path);
    orv::SetSqlErrorLog(nullptr);

    orv::OrvInit();
    orv::LogSqlError("probe line %d", 7);
    std::string written;
    // The logger writes on a thread of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (written.find("probe line 7") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        written = orvtest::ReadWholeFile(path);
    }
    orv::OrvExit();
    orv::LibraryErrorLog().SetFile("");
    EXPECT_NE(written.find("probe line 7"), std::string::npos) << written;
}

} // namespace
