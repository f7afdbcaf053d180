// The update server over time: a connection that owes nothing is closed after
// 30 seconds, and accepting waits a second at a time while the process is out
// of descriptors instead of spinning on the error.
#include "support/update_server_env.h"

#include "event_log.h"

#include "support/child_process.h"
#include "support/process_usage.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

TEST_F(UpdateServerTest, AConnectionThatSendsNothingIsClosedAfterThirtySeconds) {
    ASSERT_TRUE(StartServer());
    HttpTestClient silent(port_);
    const auto connected = Clock::now();
    ASSERT_TRUE(silent.WaitClosed(45000));
    EXPECT_GE(Clock::now() - connected, std::chrono::milliseconds(29500));
    const std::string remote = Remote(silent);
    ASSERT_TRUE(WaitForMessage("[CUpdate] " + remote + " connection closed"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "Update server listening on port " + std::to_string(port_),
                              "[CUpdate] " + remote + " accepted connection",
                              "[CUpdate] " + remote + " connection closed",
                          }));
}

// The server runs in a process of its own, whose descriptor limit the test
// lowers: out of descriptors, accepting waits a second between tries (no busy
// loop), logs the episode once, and takes the waiting connection as soon as
// descriptors are free again.
TEST_F(UpdateServerTest, OutOfDescriptorsAcceptingWaitsAndRecovers) {
    const std::string ini = WriteIni("[Server]\r\nUpdatePort=" + std::to_string(port_) + "\r\n");
    ChildProcess host;
    ASSERT_TRUE(host.Start({std::string(MEROVANE_TEST_HELPER_DIR) + "/update_server_host", ini}));
    ASSERT_TRUE(host.WaitForOutput("Update server listening on port", 30000)) << host.output();

    // The limit: just above the highest descriptor open now. Connections fill
    // the free numbers below it, each answered to show it was accepted.
    const std::vector<int> open = Descriptors(host.pid());
    const int limit = *std::max_element(open.begin(), open.end()) + 1;
    const std::optional<rlimit> original = SetDescriptorLimit(host.pid(), limit);
    ASSERT_TRUE(original);
    std::vector<std::unique_ptr<HttpTestClient>> fillers;
    for (std::size_t i = open.size(); i < static_cast<std::size_t>(limit); ++i) {
        fillers.push_back(std::make_unique<HttpTestClient>(port_));
        HttpReply reply;
        ASSERT_TRUE(fillers.back()->Exchange(InstallerPost("/nowhere"), reply));
    }
    ASSERT_EQ(Descriptors(host.pid()).size(), static_cast<std::size_t>(limit));

    HttpTestClient waiting(port_); // in the backlog: no descriptor for it
    ASSERT_TRUE(waiting.Send(InstallerPost("/nowhere")));
    const std::string episode = "[CUpdate] socket accept error: Too many open files\n";
    ASSERT_TRUE(host.WaitForOutput(episode, 10000)) << host.output();
    const auto before = ProcessorTime(host.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LT(ProcessorTime(host.pid()) - before, std::chrono::milliseconds(500));

    // Room again (for the waiting connection and the next try after it; Linux
    // takes a descriptor before it looks for a connection).
    ASSERT_TRUE(SetDescriptorLimit(host.pid(), limit + 2));
    HttpReply reply;
    ASSERT_TRUE(waiting.Read(reply));
    EXPECT_EQ(reply.status, 404);

    // The host stops with its descriptors to spare (see SetDescriptorLimit).
    ASSERT_TRUE(SetDescriptorLimit(host.pid(), original->rlim_cur));
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(30000), 0);
    std::size_t episodes = 0;
    for (std::size_t at = 0; (at = host.output().find(episode, at)) != std::string::npos; ++at)
        ++episodes;
    EXPECT_EQ(episodes, 1u) << "one line per episode\n" << host.output();
}

} // namespace
