// COrvs in this process: a run serves its configured root through the
// session hooks and ends on Stop, from any moment.
#include "orvs.h"

#include "server_state.h"
#include "support/child_process.h"
#include "support/log_file.h"
#include "support/temp_folder.h"
#include "tcp_client.h"

#include "orv/page/settings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using orvsnet::FreePort;

class COrvsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* saved = std::getenv("ORV_CONFIG");
        if (saved != nullptr)
            savedConfig = saved;
        base = fs::canonical(dir.path()).string();
        root = base + "/db";
        fs::create_directories(root);
        fs::create_directories(base + "/other");
        port = FreePort();
        ASSERT_NE(port, 0);
        std::ofstream(base + "/orv.ini")
            << "[server]\ndatabasepath=" << root << "\nport=" << port << "\nlogfile=" << base
            << "/orvs.log\nerrorlogfile=" << base << "/orvs_err.log\nreadahead=64\n[drives]\nD="
            << base << "\n";
        ::setenv("ORV_CONFIG", (base + "/orv.ini").c_str(), 1);
    }
    void TearDown() override {
        if (savedConfig)
            ::setenv("ORV_CONFIG", savedConfig->c_str(), 1);
        else
            ::unsetenv("ORV_CONFIG");
        orv::ResetLibrarySettings();
        orvs::SetRecordReadAheadCap(orvs::kDefaultReadAheadBytes);
        orvs::SetSqlReadAheadCap(orvs::kDefaultReadAheadBytes);
    }

    TempFolder dir;
    std::optional<std::string> savedConfig;
    std::string base, root;
    std::uint16_t port = 0;
};

TEST_F(COrvsTest, ARunServesItsRootThroughTheSessionHooksUntilStop) {
    orvs::COrvs server;
    EXPECT_EQ(orvs::COrvs::Instance(), &server);
    std::thread run([&] {
        char arg0[] = "orvs";
        char* argv[] = {arg0, nullptr};
        server.Run(1, argv);
    });
    ASSERT_TRUE(WaitUntil([&] { return server.ListeningPort() != 0; }, 20000));
    EXPECT_EQ(server.ListeningPort(), port);
    EXPECT_EQ(orvs::RecordReadAheadCap(), 64u * 1024u);

    const std::string inside = root + "/a.dat";
    const std::string outside = base + "/other/a.dat";
    EXPECT_TRUE(orvs::COrvs::IsInsideDatabaseRoot(inside.c_str()));
    EXPECT_FALSE(orvs::COrvs::IsInsideDatabaseRoot(outside.c_str()));
    EXPECT_EQ(orvs::COrvs::ClientPath("D:\\db\\sub\\..\\a.dat"), inside);
    EXPECT_EQ(orvs::ResolveClientPath("D:\\db\\a.dat"), inside);
    EXPECT_EQ(orvs::ResolveClientPath("D:\\other\\a.dat"), "");

    server.Stop();
    run.join();
    EXPECT_FALSE(server.RunFailed());
    EXPECT_EQ(server.ListeningPort(), 0);
    // The hooks end with the run.
    EXPECT_EQ(orvs::ResolveClientPath(outside.c_str()), outside);
    ASSERT_TRUE(orvstest::WaitForMessage(base + "/orvs_err.log",
                                         "Client requested file outside database root: " +
                                             outside));
    const auto messages = orvstest::LogMessages(base + "/orvs.log");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Shutting down ORV Server");
    EXPECT_EQ(messages.back(), "Shutdown complete");
}

TEST_F(COrvsTest, AStopBeforeTheRunServesEndsTheRunAndASecondRunWorks) {
    orvs::COrvs server;
    server.Stop(); // for example Ctrl-C during start-up
    char arg0[] = "orvs";
    char* argv[] = {arg0, nullptr};
    server.Run(1, argv);
    EXPECT_FALSE(server.RunFailed());

    std::thread run([&] { server.Run(1, argv); });
    EXPECT_TRUE(WaitUntil([&] { return server.ListeningPort() != 0; }, 20000));
    server.Stop();
    run.join();
    EXPECT_FALSE(server.RunFailed());
}

TEST_F(COrvsTest, ARunThatCannotStartFails) {
    std::ofstream(base + "/orv.ini", std::ios::trunc)
        << "[server]\ndatabasepath=" << base << "/missing\nlogfile=" << base
        << "/orvs.log\nerrorlogfile=" << base << "/orvs_err.log\n";
    orvs::COrvs server;
    char arg0[] = "orvs";
    char* argv[] = {arg0, nullptr};
    testing::internal::CaptureStderr();
    server.Run(1, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Exception caught in COrvs::Run: Unable to locate database root directory\n");
    EXPECT_TRUE(server.RunFailed());
}

} // namespace
