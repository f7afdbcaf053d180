// COrvs in this process: a run serves its configured root through the
// session hooks and ends on Stop, from any moment.
#include "orvs.h"

#include "server_config.h"
#include "server_state.h"
#include "support/child_process.h"
#include "support/log_file.h"
#include "support/temp_folder.h"
#include "tcp_client.h"

#include "orv/handle/ihandle.h"
#include "orv/page/settings.h"
#include "orv/wire/protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <thread>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using orvsnet::FreePort;

// Runs COrvs inside the test process and checks that it serves only its configured root, stops on
// request and reports a failed start. The fixture points ORV_CONFIG at an ini of its own; because
// that variable, the library settings and the read-ahead caps are shared by the whole process,
// TearDown puts them back for the next test. Run blocks until the server ends, so most tests give
// it a thread, wait until ListeningPort is no longer 0, then call Stop and join. Logs are read
// after the run has ended, and the last test sets clients against a folder that keeps changing
// under them.
class COrvsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is copied because the pointer from getenv may go stale once setenv is called
        // below.
        const char* saved = std::getenv("ORV_CONFIG");
        if (saved != nullptr)
            savedConfig = saved;
        // Canonical, because the tests compare resolved client paths with base and root as plain
        // text.
        base = fs::canonical(dir.path()).string();
        root = base + "/db";
        fs::create_directories(root);
        fs::create_directories(base + "/other");
        port = FreePort();
        ASSERT_NE(port, 0);
        // Drive D maps to base, one level above the root. So "D:\db\a.dat" lies inside the root,
        // while "D:\other\a.dat" can be mapped but lies outside it.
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
        // A run applies its ini to settings of the whole process, such as readahead=64; left
        // alone, they would carry over into the next test.
        orv::ResetLibrarySettings();
        orvs::SetRecordReadAheadCap(orvs::kDefaultReadAheadBytes);
        orvs::SetSqlReadAheadCap(orvs::kDefaultReadAheadBytes);
    }

    TempFolder dir;
    // Empty when the variable was not set, so TearDown can tell "unset it" from "set it back to an
    // empty string".
    std::optional<std::string> savedConfig;
    std::string base, root;
    std::uint16_t port = 0;
};

// A run of `server` on a thread of its own, stopped and joined at the end.
class Running {
public:
    // The run starts at once. The argument strings live on the thread's own stack, which lasts as
    // long as Run does. The server is held by reference, so it must be declared before this
    // object.
    explicit Running(orvs::COrvs& server) : server_(server) {
        thread_ = std::thread([this] {
            char arg0[] = "orvs";
            char* argv[] = {arg0, nullptr};
            server_.Run(1, argv);
        });
    }
    ~Running() {
        // Stop comes first: a join without it would wait for a run that has no reason to end.
        server_.Stop();
        thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // A port other than 0 means the server accepts clients. Gives false if that does not happen in
    // time, for example after a failed start.
    bool Listening() { return WaitUntil([&] { return server_.ListeningPort() != 0; }, 20000); }

private:
    orvs::COrvs& server_;
    std::thread thread_;
};

TEST_F(COrvsTest, ARunServesItsRootThroughTheSessionHooksUntilStop) {
    orvs::COrvs server;
    // Constructing the object is enough to make it the instance; no run has started yet.
    EXPECT_EQ(orvs::COrvs::Instance(), &server);
    std::thread run([&] {
        char arg0[] = "orvs";
        char* argv[] = {arg0, nullptr};
        server.Run(1, argv);
    });
    ASSERT_TRUE(WaitUntil([&] { return server.ListeningPort() != 0; }, 20000));
    EXPECT_EQ(server.ListeningPort(), port);
    // The ini gives the value in KiB: readahead=64 becomes 64 * 1024 = 65536 bytes.
    EXPECT_EQ(orvs::RecordReadAheadCap(), 64u * 1024u);

    const std::string inside = root + "/a.dat";
    const std::string outside = base + "/other/a.dat";
    EXPECT_TRUE(orvs::COrvs::IsInsideDatabaseRoot(inside.c_str()));
    EXPECT_FALSE(orvs::COrvs::IsInsideDatabaseRoot(outside.c_str()));
    // D: becomes base, the backslashes become slashes and "sub\.." cancels out, which leaves
    // base/db/a.dat. The folder sub does not exist and need not.
    EXPECT_EQ(orvs::COrvs::ClientPath("D:\\db\\sub\\..\\a.dat"), inside);
    EXPECT_EQ(orvs::ResolveClientPath("D:\\db\\a.dat"), inside);
    // An empty string is how the hook refuses a path outside the root.
    EXPECT_EQ(orvs::ResolveClientPath("D:\\other\\a.dat"), "");

    server.Stop();
    run.join();
    EXPECT_FALSE(server.RunFailed());
    // Back to 0, so a wait for a later run cannot be satisfied by the port of this one.
    EXPECT_EQ(server.ListeningPort(), 0);
    // The hooks end with the run.
    EXPECT_EQ(orvs::ResolveClientPath(outside.c_str()), outside);
    ASSERT_TRUE(orvstest::WaitForMessage(base + "/orvs_err.log",
                                         "Client requested file outside database root: " +
                                             outside));
    const auto messages = orvstest::LogMessages(base + "/orvs.log");
    // Without two messages, size() - 2 below would wrap around to a huge index.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Shutting down ORV Server");
    EXPECT_EQ(messages.back(), "Shutdown complete");
}

TEST_F(COrvsTest, AStopBeforeTheRunServesEndsTheRunAndASecondRunWorks) {
    orvs::COrvs server;
    server.Stop(); // for example Ctrl-C during start-up
    char arg0[] = "orvs";
    char* argv[] = {arg0, nullptr};
    // Called on the test's own thread: the earlier Stop has to be remembered, or this call would
    // not return.
    server.Run(1, argv);
    EXPECT_FALSE(server.RunFailed());

    // The first run used up the stop request, so this one must get as far as listening.
    std::thread run([&] { server.Run(1, argv); });
    EXPECT_TRUE(WaitUntil([&] { return server.ListeningPort() != 0; }, 20000));
    server.Stop();
    run.join();
    EXPECT_FALSE(server.RunFailed());
}

TEST_F(COrvsTest, ARunThatCannotStartFails) {
    // Replaces the fixture's ini with one whose root folder does not exist.
    std::ofstream(base + "/orv.ini", std::ios::trunc)
        << "[server]\ndatabasepath=" << base << "/missing\nlogfile=" << base
        << "/orvs.log\nerrorlogfile=" << base << "/orvs_err.log\n";
    orvs::COrvs server;
    char arg0[] = "orvs";
    char* argv[] = {arg0, nullptr};
    testing::internal::CaptureStderr();
    // Run catches the exception itself and prints it; the caller learns of the failure from
    // RunFailed, not from a throw.
    server.Run(1, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Exception caught in COrvs::Run: Unable to locate database root directory\n");
    EXPECT_TRUE(server.RunFailed());
}

TEST_F(COrvsTest, WithoutADatabaseRootTheRunWarnsInItsLog) {
    std::ofstream(base + "/orv.ini", std::ios::trunc)
        << "[server]\nport=" << port << "\nlogfile=" << base << "/orvs.log\nerrorlogfile=" << base
        << "/orvs_err.log\n";
    orvs::COrvs server;
    {
        // The block ends the run through the destructor, so the log is complete when it is read
        // below.
        Running run(server);
        ASSERT_TRUE(run.Listening());
    }
    EXPECT_FALSE(server.RunFailed());
    const auto messages = orvstest::LogMessages(base + "/orvs.log");
    const auto line = std::find(messages.begin(), messages.end(), "Database root has not been set!");
    ASSERT_NE(line, messages.end());
    // The warning must directly follow the message, so the line after it has to exist before
    // line[1] is read.
    ASSERT_NE(line + 1, messages.end());
    EXPECT_EQ(line[1], orvs::kNoRootWarning);
}

// A client's name reaches the error log with its control bytes escaped: it
// cannot forge a line of its own or send terminal controls to a reader.
TEST_F(COrvsTest, AClientNameIsLoggedWithItsControlBytesEscaped) {
    orvs::COrvs server;
    {
        Running run(server);
        ASSERT_TRUE(run.Listening());
        orvsnet::TcpClient client(port);
        ASSERT_EQ(client.Hello(), 0);
        long status = 0;
        // The folder is outside the root, so both calls are refused and logged. Written raw, the
        // newline would start a log line that begins with a made-up timestamp, and the escape
        // sequence would reach the terminal.
        const std::string name = "D:\\other\\x.dat\n2024/01/01 00:00:00 forged\x1b[2J\r.dat";
        EXPECT_EQ(client.OpenFile(name, &status), -1);
        EXPECT_EQ(status, 11);
        EXPECT_EQ(client.CreateFile(name, orvsnet::OneKeyDefinition(32, 8)), 11);
    }
    // Newline, escape and carriage return appear as visible text, while the backslashes of the
    // path stay single.
    const std::string escaped =
        "Client requested file outside database root: "
        "D:\\other\\x.dat\\n2024/01/01 00:00:00 forged\\x1b[2J\\r.dat";
    const auto errors = orvstest::LogMessages(base + "/orvs_err.log");
    // Two entries: one from the refused open, one from the refused create.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), escaped), 2) << ::testing::PrintToString(errors);
    // The raw file is read as well, since a forged line would show there as a line start of its
    // own.
    std::ifstream file(base + "/orvs_err.log", std::ios::binary);
    for (std::string line; std::getline(file, line);)
        EXPECT_NE(line.rfind("2024/01/01", 0), 0u) << "a forged line: " << line;
}

// One thread keeps swapping a folder inside the root for a symbolic link to a
// folder outside while clients create and open files there: whatever the
// folder is at the moment of the check or of the open, nothing outside the
// root is ever created or opened.
TEST_F(COrvsTest, AFolderSwappedForALinkOutNeverLeadsAClientOutside) {
    // root/flip is a folder with a record file of 32-byte records; outside
    // there is one of the same name with 48-byte records, reached by the
    // link root/swap. The two names are exchanged over and over.
    fs::create_directories(root + "/flip");
    const std::string outside = base + "/other";
    {
        orv::Cihandle maker;
        ASSERT_EQ(maker.Create(root + "/flip/x.dat", orvsnet::OneKeyDefinition(32, 8)), 0u);
        // The record length tells the two files of the same name apart: a client that is told 48
        // has reached the outer one.
        ASSERT_EQ(maker.Create(outside + "/x.dat", orvsnet::OneKeyDefinition(48, 8)), 0u);
    }
    fs::create_directory_symlink(outside, root + "/swap");
    const auto outsideNames = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside))
            names.insert(entry.path().filename().string());
        return names;
    };
    // Taken after x.dat is made and before any client runs, so whatever is added later came from a
    // client.
    const std::set<std::string> before = outsideNames();

    orvs::COrvs server;
    Running run(server);
    ASSERT_TRUE(run.Listening());

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The exchange is atomic, so flip exists at every moment, either as the real folder or as
        // the link. A plain rename would leave gaps in which clients only meet a missing name.
        while (!stop.load())
            ::renameat2(AT_FDCWD, (root + "/flip").c_str(), AT_FDCWD, (root + "/swap").c_str(),
                        RENAME_EXCHANGE);
    });
    constexpr int kClients = 3;
    std::atomic<int> opened{0}, refused{0}, created{0}, outsideOpens{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
            orvsnet::TcpClient client(port);
            if (client.Hello() != 0)
                return;
            // Each client makes at least 150 turns and goes on until some client has had an open
            // succeed and some client has been refused. The deadline ends the loop if one of these
            // does not happen.
            for (int i = 0; (i < 150 || opened.load() == 0 || refused.load() == 0) &&
                            std::chrono::steady_clock::now() < deadline;
                 ++i) {
                // Client and turn make the name unique, as in c1-7.dat, so no create fails because
                // the file is already there.
                const std::string name =
                    "D:\\db\\flip\\c" + std::to_string(k) + "-" + std::to_string(i) + ".dat";
                if (client.CreateFile(name, orvsnet::OneKeyDefinition(16, 4)) == 0)
                    ++created;
                // The request is sent by hand because the record length in the reply is needed to
                // see which file was opened.
                orv::Ccombuffer request, reply;
                orv::wire::EncodeFileOpen(request, {orv::wire::kDefaultOpenMode, "D:\\db\\flip\\x.dat"});
                const long status = client.Call(request, reply);
                orv::wire::FileOpenReply open;
                if (status == 0 && orv::wire::ReadFileOpenReply(reply, open)) {
                    ++opened;
                    if (open.recordLength != 32)
                        ++outsideOpens;
                    client.CloseFile(open.handle);
                } else if (status == 11) {
                    // The same status as for a name plainly outside the root. Other failures are
                    // not counted.
                    ++refused;
                }
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    // The swapper runs until the last client is done, so no client works against a folder at rest.
    // It is joined before the outer folder is listed.
    stop = true;
    swapper.join();

    EXPECT_EQ(outsideOpens.load(), 0) << "a client opened the file outside the root";
    EXPECT_EQ(outsideNames(), before) << "a client created a file outside the root";
    // These three counts keep the test from passing without having tested anything: opens,
    // refusals and creates must all have happened.
    EXPECT_GT(opened.load(), 0);
    EXPECT_GT(refused.load(), 0) << "the swaps never met a client";
    EXPECT_GT(created.load(), 0);
}

} // namespace
