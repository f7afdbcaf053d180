// Forward mode against a target that accepts the request and never answers:
// the client's timeout runs out in real time.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "event_log.h"

#include "support/capture_server.h"
#include "support/daemon_test_env.h"

#include <gtest/gtest.h>

namespace {

using ForwardModeSlow = DaemonTest;

TEST_F(ForwardModeSlow, TargetThatNeverAnswersTimesOutWith12002) {
    CaptureServer server;
    ASSERT_NE(server.port(), 0);
    install_daemon_hooks();
    g_forward_mode = true;
    g_inet_timeout = 700;
    g_runtime_command = server.Url("/raw?hang=1");
    std::string response;
    CDaemonCore core;
    EXPECT_EQ(core.process_daemon_request("<request/>", response, 1, nullptr), 503);
    EXPECT_EQ(response, "");
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, kEventError);
    EXPECT_EQ(events_[0].message, "Could not receive response from the Dorvex with error 12002");
    // The request itself went out whole.
    const auto requests = server.WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "<request/>");

    g_daemon_hooks = {};
    g_forward_mode = false;
    g_inet_timeout = 0;
    g_runtime_command.clear();
}

} // namespace
