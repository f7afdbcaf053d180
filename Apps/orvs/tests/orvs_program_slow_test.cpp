// The orvs program for real: console runs with an orv.ini that names a high
// port and a database root, failed starts, and the service path through the
// service-manager stand-in under a temporary state folder.
#include "support/child_process.h"
#include "support/log_file.h"
#include "support/temp_sysroot.h"
#include "tcp_client.h"

#include "platform/service_manager.h"
#include "platform/winerror.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kOrvs = MEROVANE_ORVS;
const std::string kReadyLine = "ORV Server version 3.22.0.5557 (Release) ready.\n";
const std::string kConsoleLine =
    "Running ORV Server in Console mode.  Ctrl-C or Ctrl-Break to stop.\n";

using orvsnet::FreePort;
using orvsnet::TcpClient;

class OrvsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::canonical(sysroot.path()).string() + "/srv";
        root = folder + "/db";
        fs::create_directories(root);
        port = FreePort();
        ASSERT_NE(port, 0);
        WriteIni(root, port);
    }

    void WriteIni(const std::string& databasePath, std::uint16_t p) const {
        std::ofstream(Ini(), std::ios::trunc)
            << "[server]\r\ndatabasepath=" << databasePath << "\r\nport=" << p
            << "\r\nlogfile=" << MainLog() << "\r\nerrorlogfile=" << ErrorLog() << "\r\n";
    }
    std::string Ini() const { return folder + "/orv.ini"; }
    std::string MainLog() const { return folder + "/orvs.log"; }
    std::string ErrorLog() const { return folder + "/orvs_err.log"; }
    std::vector<std::string> Env() const { return {"ORV_CONFIG=" + Ini()}; }

    int Orvs(std::vector<std::string> args, std::string* output) {
        args.insert(args.begin(), kOrvs);
        return RunProgram(args, output, Env(), 60000);
    }

    // Index of a message in the main log, or -1.
    int MainLogIndex(const std::string& message) const {
        const auto messages = orvstest::LogMessages(MainLog());
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i] == message)
                return static_cast<int>(i);
        return -1;
    }

    TempSysroot sysroot; // also keeps the service stand-in's files away from the system's
    std::string folder, root;
    std::uint16_t port = 0;
};

TEST_F(OrvsProgram, ConsoleRunServesAndStopsOnCtrlC) {
    ChildProcess server;
    ASSERT_TRUE(server.Start({kOrvs, "-d"}, Env()));
    ASSERT_TRUE(server.WaitForOutput(kReadyLine, 30000)) << server.output();
    {
        TcpClient client(port);
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.Hello(), 0);
    }
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30000), 0);
    EXPECT_EQ(server.output(), kConsoleLine + kReadyLine + "Stopping ORV Server.\n");

    ASSERT_TRUE(orvstest::WaitForMessage(MainLog(), "Shutdown complete"));
    const int listening = MainLogIndex("Listening on port " + std::to_string(port));
    const int ready = MainLogIndex("Ready; waiting for client requests");
    const int shutting = MainLogIndex("Shutting down ORV Server");
    const int complete = MainLogIndex("Shutdown complete");
    EXPECT_GE(listening, 0);
    EXPECT_GT(ready, listening);
    EXPECT_GT(shutting, ready);
    EXPECT_GT(complete, shutting);
    EXPECT_GE(MainLogIndex("Database root directory: " + root), 0);
}

TEST_F(OrvsProgram, AServerThatCannotStartExitsWithOne) {
    // Something else holds the port.
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    const std::uint16_t busyPort = FreePort();
    addr.sin6_port = htons(busyPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    struct Case {
        std::string databasePath;
        std::uint16_t port;
        std::string error;
        std::string mainLine; // "" none
    };
    const Case cases[] = {
        {folder + "/missing", port, "Unable to locate database root directory",
         "Database root directory is invalid!"},
        {root, busyPort, "bind: Address already in use", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        WriteIni(c.databasePath, c.port);
        std::string out;
        EXPECT_EQ(Orvs({"-d"}, &out), 1);
        EXPECT_EQ(out, kConsoleLine + "Exception caught in COrvs::Run: " + c.error + "\n");
        EXPECT_TRUE(
            orvstest::WaitForMessage(ErrorLog(), "Exception caught in COrvs::Run: " + c.error));
        if (!c.mainLine.empty()) {
            EXPECT_TRUE(orvstest::WaitForMessage(MainLog(), c.mainLine));
        }
        fs::remove(ErrorLog());
        fs::remove(MainLog());
    }
    ::close(holder);
}

TEST_F(OrvsProgram, UsageGoesToTheMessageBox) {
    std::string out;
    EXPECT_EQ(Orvs({"-?"}, &out), 0);
    EXPECT_EQ(out, "Veltrane Database Manager Server: ORV Server version 3.22.0.5557 "
                   "(Release)\r\n\r\nUsage:\r\n-?, -h\tThis message\r\n-i\tInstall the ORVS "
                   "service\r\n-u\tUninstall the ORVS service\r\n-s\tStart the ORVS "
                   "service\r\n-e\tEnd the ORVS service\r\n-l\tLogin account name (used with "
                   "-i)\r\n-p\tLogin account password (used with -i)\r\n-d\tDebug (console) "
                   "mode\r\n-f\tFaceless (Win9x) mode\n");
}

TEST_F(OrvsProgram, ServiceInstallStartServeEndUninstall) {
    std::string out;
    ASSERT_EQ(Orvs({"-i"}, &out), 0) << out;
    EXPECT_EQ(out, "ORV Server installed.\n");
    ASSERT_EQ(Orvs({"-s"}, &out), 0) << out;
    EXPECT_TRUE(
        std::regex_match(out, std::regex("Starting up ORV Server\\.\\.*\nORV Server started\\.\n")))
        << out;

    platform::ServiceManager manager(sysroot.path());
    platform::ServiceStatus status;
    pid_t pid = 0;
    ASSERT_EQ(manager.Query("ORVS", status, &pid), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_RUNNING);
    EXPECT_EQ(status.controls_accepted,
              platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN);
    {
        TcpClient client(port);
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.Hello(), 0);
    }

    ASSERT_EQ(Orvs({"-e"}, &out), 0) << out;
    EXPECT_TRUE(
        std::regex_match(out, std::regex("Stopping ORV Server\\.\\.*\nORV Server stopped\\.\n")))
        << out;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 10000));
    ASSERT_EQ(manager.Query("ORVS", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
    EXPECT_EQ(status.win32_exit_code, 0u);
    EXPECT_TRUE(orvstest::WaitForMessage(MainLog(), "Shutdown complete"));

    ASSERT_EQ(Orvs({"-u"}, &out), 0) << out;
    EXPECT_EQ(out, "ORV Server removed.\n");
    EXPECT_EQ(manager.Open("ORVS"), platform::winerr::ServiceDoesNotExist);
}

TEST_F(OrvsProgram, AServiceThatCannotStartReportsAFailedStop) {
    WriteIni(folder + "/missing", port);
    std::string out;
    ASSERT_EQ(Orvs({"-i"}, &out), 0) << out;
    EXPECT_EQ(Orvs({"-s"}, &out), 1);
    EXPECT_TRUE(std::regex_match(
        out, std::regex("Starting up ORV Server\\.\\.*\nORV Server failed to start\\.\n")))
        << out;
    platform::ServiceManager manager(sysroot.path());
    platform::ServiceStatus status;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return manager.Query("ORVS", status) == 0 &&
                   status.current_state == platform::SERVICE_STOPPED &&
                   status.win32_exit_code != 0;
        },
        10000));
    EXPECT_EQ(status.win32_exit_code, platform::winerr::ServiceSpecificError);
    EXPECT_EQ(status.service_specific_exit_code, 1u);
    EXPECT_TRUE(orvstest::WaitForMessage(
        ErrorLog(), "Exception caught in COrvs::Run: Unable to locate database root directory"));
    ASSERT_EQ(Orvs({"-u"}, &out), 0) << out;
}

} // namespace
