// The orvs program for real: console runs with an orv.ini that names a high
// port and a database root, failed starts, the service path through the
// service-manager stand-in under a temporary state folder, and a server
// killed again and again while clients insert.
#include "support/child_process.h"
#include "support/log_file.h"
#include "support/record_file_checker.h"
#include "support/temp_sysroot.h"
#include "tcp_client.h"

#include "orv/file/xfile.h"
#include "orv/page/rollback_journal.h"
#include "orv/page/settings.h"

#include "platform/service_manager.h"
#include "platform/winerror.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the real orvs executable as a child process and judges it from outside: by exit code,
// console text, log files, TCP replies, the service state and the record files it leaves on disk.
// The fixture writes an orv.ini into a temporary folder and hands its path to the child through
// ORV_CONFIG; a test that needs another setup rewrites that ini before it starts a child. Runs
// that end by themselves go through Orvs(), while a server that has to stay up is held in a
// ChildProcess. The service test depends on its order: install, start, end, uninstall.
const std::string kOrvs = MEROVANE_ORVS;
// Serves both as the signal that clients may connect and as part of the exact console output. The
// usage test spells out the same version text again, so the two have to change together.
const std::string kReadyLine = "ORV Server version 3.22.0.5557 (Release) ready.\n";
const std::string kConsoleLine =
    "Running ORV Server in Console mode.  Ctrl-C or Ctrl-Break to stop.\n";

using orvsnet::Bytes;
using orvsnet::FreePort;
using orvsnet::KeyOf;
using orvsnet::MakeRecord;
using orvsnet::OneKeyDefinition;
using orvsnet::TcpClient;

class OrvsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The canonical path has no symbolic links left in it, since a test compares the root as
        // plain text with what the server logs.
        folder = fs::canonical(sysroot.path()).string() + "/srv";
        root = folder + "/db";
        fs::create_directories(root);
        port = FreePort();
        ASSERT_NE(port, 0);
        WriteIni(root, port);
    }

    // Truncates, so settings from an earlier call or appended lines are gone. The temporary stream
    // closes at the end of the statement, which puts the whole file on disk before a child reads
    // it. [server] is the only section, so a line appended later still belongs to it.
    void WriteIni(const std::string& databasePath, std::uint16_t p) const {
        std::ofstream(Ini(), std::ios::trunc)
            << "[server]\r\ndatabasepath=" << databasePath << "\r\nport=" << p
            << "\r\nlogfile=" << MainLog() << "\r\nerrorlogfile=" << ErrorLog() << "\r\n";
    }
    std::string Ini() const { return folder + "/orv.ini"; }
    std::string MainLog() const { return folder + "/orvs.log"; }
    std::string ErrorLog() const { return folder + "/orvs_err.log"; }
    std::vector<std::string> Env() const { return {"ORV_CONFIG=" + Ini()}; }

    // Returns the exit code and fills output with what the program printed. It waits for the
    // program to end, so it suits the service commands and failed starts, not a server that is
    // meant to keep running.
    int Orvs(std::vector<std::string> args, std::string* output) {
        args.insert(args.begin(), kOrvs);
        return RunProgram(args, output, Env(), 60000);
    }

    // Index of a message in the main log, or -1.
    int MainLogIndex(const std::string& message) const {
        // Reads the log afresh on every call and does not wait, so callers first wait for the last
        // message they need. Only a whole message matches, and a repeated one gives its earliest
        // index.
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
    // Connecting before the ready line could meet a port nobody listens on yet.
    ASSERT_TRUE(server.WaitForOutput(kReadyLine, 30000)) << server.output();
    {
        TcpClient client(port);
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.Hello(), 0);
    }
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30000), 0);
    // The output is compared whole, so one extra or missing line fails the test.
    EXPECT_EQ(server.output(), kConsoleLine + kReadyLine + "Stopping ORV Server.\n");

    // This is the last message of a run; once it is there, the indexes below are taken from a
    // finished log.
    ASSERT_TRUE(orvstest::WaitForMessage(MainLog(), "Shutdown complete"));
    const int listening = MainLogIndex("Listening on port " + std::to_string(port));
    const int ready = MainLogIndex("Ready; waiting for client requests");
    const int shutting = MainLogIndex("Shutting down ORV Server");
    const int complete = MainLogIndex("Shutdown complete");
    // Only the first index needs a check against 0. A missing message gives -1, which cannot
    // exceed the index before it: with listening at 4 and no ready message, -1 > 4 fails.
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
    // A second port, so that the fixture's own one stays free for the case that must fail on its
    // root alone.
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
    // Each case breaks one thing only: the first has a free port but no such folder, the second a
    // good root but a port that is taken. The holder socket stays open until the loop is over.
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
        // The next case starts without logs, so a message found there comes from its own run.
        fs::remove(ErrorLog());
        fs::remove(MainLog());
    }
    ::close(holder);
}

TEST_F(OrvsProgram, UsageGoesToTheMessageBox) {
    std::string out;
    EXPECT_EQ(Orvs({"-?"}, &out), 0);
    // The text is compared byte for byte: CR LF between the lines, but a lone LF at the very end.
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
    // The pattern takes one dot and then any number more, because the count may vary from run to
    // run: "Server." and "Server...." both match. The newline and the second line must follow
    // exactly.
    EXPECT_TRUE(
        std::regex_match(out, std::regex("Starting up ORV Server\\.\\.*\nORV Server started\\.\n")))
        << out;

    // Looks at the same state folder as the child processes, so it sees the service they installed
    // and started.
    platform::ServiceManager manager(sysroot.path());
    platform::ServiceStatus status;
    pid_t pid = 0;
    // The pid is taken while the service runs, because the check after the stop needs it to see
    // that this process has really gone.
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
    // A stopped state alone does not prove that the process has exited, so its end is waited for
    // separately.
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
            // The exit code is part of the condition, so a stopped state that still shows code 0
            // does not end the wait. The last status queried stays in the variable for the checks
            // below.
            return manager.Query("ORVS", status) == 0 &&
                   status.current_state == platform::SERVICE_STOPPED &&
                   status.win32_exit_code != 0;
        },
        10000));
    // This code says that the reason is in the service's own field, which holds 1 here, the same
    // value a failed console run exits with.
    EXPECT_EQ(status.win32_exit_code, platform::winerr::ServiceSpecificError);
    EXPECT_EQ(status.service_specific_exit_code, 1u);
    EXPECT_TRUE(orvstest::WaitForMessage(
        ErrorLog(), "Exception caught in COrvs::Run: Unable to locate database root directory"));
    ASSERT_EQ(Orvs({"-u"}, &out), 0) << out;
}


// Clients insert into two shared record files while the server is killed
// with SIGKILL at random moments, again and again, and started again. After
// every restart the server opens each file first (undoing an update the kill
// cut short, whose journal it finds), then the files are checked here: they
// pass the file checker, hold every record whose insert was acknowledged, and
// take inserts again.
TEST_F(OrvsProgram, KilledAgainAndAgainItLosesNoAcknowledgedInsert) {
    // The loop below runs from 0 to 10: ten rounds end in a kill, and the eleventh start only
    // checks what the tenth kill left.
    constexpr int kRounds = 10;
    constexpr int kWriters = 4;
    constexpr std::uint16_t kLength = 40;
    const std::string files[2] = {root + "/first.orv", root + "/second.orv"};
    // Acknowledged keys per file, over all rounds.
    std::vector<Bytes> acknowledged[2];
    std::size_t cut = 0; // kills that left an update to undo
    // The fixed seed gives the same series of delays in every run, though thread timing still
    // moves the exact moment of each kill.
    std::mt19937 random(17);
    orv::ResetLibrarySettings();

    // Every other round forces each update to disk (flush mode 1): the kill
    // then lands in the middle of an update most of the time.
    auto startServer = [&](ChildProcess& server, bool forced) {
        // Rewriting the ini first drops the flushmode line of the round before, so exactly one is
        // in force.
        WriteIni(root, port);
        std::ofstream(Ini(), std::ios::app) << "flushmode=" << (forced ? 1 : 0) << "\r\n";
        ASSERT_TRUE(server.Start({kOrvs, "-d"}, Env()));
        ASSERT_TRUE(server.WaitForOutput(kReadyLine, 30000)) << server.output();
    };
    // The server opens the files and lets them go again; then they are checked here.
    auto checkFiles = [&](int round) {
        SCOPED_TRACE("after round " + std::to_string(round));
        TcpClient probe(port);
        ASSERT_TRUE(probe.Connected());
        ASSERT_EQ(probe.Hello(), 0);
        for (int i = 0; i < 2; ++i) {
            const long handle = probe.OpenFile(files[i]);
            ASSERT_GE(handle, 0);
            // At least, not exactly: a kill can fall between the server storing a record and the
            // client reading the reply. With 500 acknowledged, 501 on disk is correct.
            EXPECT_GE(probe.Count(static_cast<std::uint16_t>(handle)),
                      static_cast<long>(acknowledged[i].size()));
            // The server has to let go of the file before it is opened in this process below.
            ASSERT_EQ(probe.CloseFile(static_cast<std::uint16_t>(handle)), 0);
        }
        for (int i = 0; i < 2; ++i) {
            orv::Cfilehandle h;
            orv::Cxfile* f = nullptr;
            std::string text;
            ASSERT_EQ(orv::Cxfile::OpenLocal(&h, files[i], 3, &text, nullptr, &f), 0) << text;
            // Zero rollbacks on this open shows that the server had already undone any cut update
            // when the probe opened the file.
            EXPECT_EQ(f->Counters().rollbacks, 0u) << "the server left an update to undo";
            const orvtest::CheckResult check = orvtest::CheckRecordFile(f);
            EXPECT_EQ(check.problems, "") << files[i];
            EXPECT_GE(check.records, acknowledged[i].size());
            std::size_t missing = 0;
            for (const Bytes& key : acknowledged[i]) {
                // A fresh buffer of full record length for each key, with the key at its front, so
                // nothing of the previous record is left in it.
                Bytes buffer(kLength);
                std::copy(key.begin(), key.end(), buffer.begin());
                std::uint16_t length = 0;
                missing += f->ReadByKey(&h, 0, buffer.data(), kLength, &length, true, 0, 1) != 0;
            }
            EXPECT_EQ(missing, 0u) << files[i];
            f->Release(&h);
        }
    };

    {
        // This server only creates the two empty files. The block ends before round 0 starts
        // another on the same port.
        ChildProcess server;
        startServer(server, false);
        TcpClient setup(port);
        ASSERT_TRUE(setup.Connected());
        ASSERT_EQ(setup.Hello(), 0);
        for (const std::string& file : files)
            ASSERT_EQ(setup.CreateFile(file, OneKeyDefinition(kLength, 8)), 0);
    }
    for (int round = 0; round <= kRounds; ++round) {
        ChildProcess server;
        // Odd rounds are the forced ones, so five of the ten kills hit a server that flushes each
        // update.
        startServer(server, round % 2 == 1);
        if (round > 0)
            checkFiles(round - 1);
        // An ASSERT inside a lambda leaves only the lambda, so a fatal failure in startServer or
        // checkFiles has to be picked up here.
        if (HasFatalFailure() || round == kRounds)
            break;

        // Each writer thread appends only to its own row, so no lock is needed; the rows are read
        // after the joins.
        std::vector<Bytes> acked[kWriters][2];
        std::atomic<int> inserting{0}; // writers with an acknowledged insert
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                TcpClient c(port);
                if (!c.Connected() || c.Hello() != 0)
                    return;
                long handles[2] = {c.OpenFile(files[0]), c.OpenFile(files[1])};
                if (handles[0] < 0 || handles[1] < 0)
                    return;
                // There is no end condition: a writer goes on until an insert fails, which is how
                // it notices the kill. Even n goes to the first file, odd n to the second.
                for (int n = 0;; ++n) {
                    const int i = n % 2;
                    // Writer 1 in round 2 at n = 5 uses 2000000 + 200000 + 5 = 2200005. Keys stay
                    // distinct as long as a writer makes fewer than 100000 inserts in a round.
                    const Bytes record = MakeRecord(
                        w * 2000000 + round * 100000 + n, // distinct keys
                        "writer " + std::to_string(w) + " round " + std::to_string(round), kLength);
                    if (c.Insert(static_cast<std::uint16_t>(handles[i]), record) != 0)
                        return; // the server is gone
                    // Noted only after status 0. The insert in flight at the kill is not recorded,
                    // as it may or may not have reached the file.
                    acked[w][i].push_back(KeyOf(record));
                    if (n == 0)
                        ++inserting;
                }
            });
        }
        // Killed at a random moment once every writer is inserting.
        EXPECT_TRUE(WaitUntil([&] { return inserting == kWriters; }, 30000))
            << "round " << round << ": not every writer got an insert through";
        // Gives a delay of 50 to 299 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
        // The kill must come before the joins, because the writers leave their loop only when the
        // server stops answering.
        server.Signal(SIGKILL);
        server.Wait(10000);
        for (std::thread& t : writers)
            t.join();
        for (const std::string& file : files) {
            // The journals are looked at between the kill and the next start: once a server opens
            // the file and undoes the update, there is nothing left to count. Both files are
            // asked, so one kill can count twice.
            orv::CRollbackJournal journal;
            journal.SetRecordFile(file);
            cut += journal.Load(512, true);
        }
        for (int w = 0; w < kWriters; ++w)
            for (int i = 0; i < 2; ++i)
                acknowledged[i].insert(acknowledged[i].end(), acked[w][i].begin(),
                                       acked[w][i].end());
    }
    // For information only; no check depends on how many updates were cut.
    std::printf("%zu and %zu inserts acknowledged; %zu kills cut an update short\n",
                acknowledged[0].size(), acknowledged[1].size(), cut);
}

} // namespace
