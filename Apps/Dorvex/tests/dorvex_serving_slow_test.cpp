// The built program serving while it is out of descriptors: idle connections
// take the last ones, accepting fails, and the listener waits a second
// between tries, logging once, until descriptors are free again.
#include "support/dorvex_serving.h"
#include "support/http_test_client.h"
#include "support/process_usage.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kDocument[] = R"(<request xmlns="urn:skarvel" token="t"/>)";
constexpr char kAcceptFailure[] =
    "failed to accept new connection with error system:24 (Too many open files)\n";

std::size_t Count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
        ++n;
    return n;
}

using DorvexOutOfDescriptors = DorvexServing;

TEST_F(DorvexOutOfDescriptors, KeepsServingOnceIdleConnectionsGo) {
    WriteIni(ServingIni());
    ChildProcess daemon;
    ASSERT_TRUE(StartDaemon(daemon)) << daemon.output();
    // No company has an online id: the hub connection fails at start and
    // waits 100 seconds before its next attempt. Once its failure is stored,
    // it opens and frees no descriptor while the daemon is held at its limit.
    ASSERT_TRUE(WaitUntil([&] {
        return !Query("SELECT 1 FROM dx_log WHERE message LIKE 'VESK: failed to start Ostrel%';")
                    .empty();
    })) << daemon.output();
    const std::string request = HttpRequest("POST", "/web", {}, "HTTP/1.1", kDocument);
    {
        // A runtime process is started while descriptors are plenty.
        HttpTestClient client(TestDaemonPort());
        HttpReply reply;
        ASSERT_TRUE(client.Exchange(request, reply));
        ASSERT_EQ(reply.status, 200) << reply.Raw();
    }
    // The limit is set on the descriptors open once none comes or goes (the
    // first request's connection closed among them): one that closed later
    // would let an accept through, and the next failure would be logged anew.
    std::vector<int> settled;
    int unchanged = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::vector<int> now = Descriptors(daemon.pid());
            std::sort(now.begin(), now.end());
            unchanged = now == settled ? unchanged + 1 : 0;
            settled = now;
            return now.size() <= 64 && unchanged >= 50;
        },
        20000));
    const int open = static_cast<int>(settled.size());
    const std::optional<rlimit> original = SetDescriptorLimit(daemon.pid(), open + 4);
    ASSERT_TRUE(original);

    // Idle connections take the free descriptors; later ones wait in the
    // backlog while accepting fails.
    std::vector<std::unique_ptr<HttpTestClient>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<HttpTestClient>(TestDaemonPort()));
        ASSERT_TRUE(idle.back()->Connected());
    }
    ASSERT_TRUE(daemon.WaitForOutput(kAcceptFailure, 30000)) << daemon.output();

    // Accepting is tried again each second, without a new log line and
    // without spinning.
    const auto before = ProcessorTime(daemon.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LT(ProcessorTime(daemon.pid()) - before, std::chrono::milliseconds(500))
        << "the listener spins";

    idle.clear();
    HttpTestClient client(TestDaemonPort());
    HttpReply reply;
    ASSERT_TRUE(client.Exchange(request, reply)) << daemon.output();
    EXPECT_EQ(reply.status, 200) << reply.Raw();
    // The daemon stops with its descriptors to spare (see SetDescriptorLimit).
    ASSERT_TRUE(SetDescriptorLimit(daemon.pid(), original->rlim_cur));
    EXPECT_EQ(StopDaemon(daemon), 0) << daemon.output();
    EXPECT_EQ(Count(daemon.output(), kAcceptFailure), 1u) << daemon.output();
}

} // namespace
