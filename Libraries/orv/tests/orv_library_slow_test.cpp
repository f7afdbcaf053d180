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
    for (int i = 0; i < 200 && written.find("probe line 7") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        written = orvtest::ReadWholeFile(path);
    }
    orv::OrvExit();
    orv::LibraryErrorLog().SetFile("");
    EXPECT_NE(written.find("probe line 7"), std::string::npos) << written;
}

} // namespace
