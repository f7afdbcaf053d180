// The built program behind the fake hub with its real reconnect delay: the
// hub closes the websocket in the normal way, the daemon logs nothing and
// connects again no sooner than five seconds later, serves over the new
// connection, and a stop while connected ends it.
#include "fake_hub/fake_hub.h"
#include "support/company_files.h"
#include "support/dorvex_serving.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>

namespace {

using DorvexHubReconnect = DorvexServing;

TEST_F(DorvexHubReconnect, TheHubsCloseIsFollowedByANewConnectionAfterFiveSeconds) {
    FakeHub hub(files_.leaf.cert, files_.leaf.key);
    WriteCompanySystemFile(dir_, 1, "00000011", "PASS0001");
    WriteIni(ServingIni("", "Hub=localhost\r\nHubPort=" + std::to_string(hub.port()) + "\r\n") +
             "BrowserPath=" + dir_.string() + "/VOZe1/Browser\r\n");
    ChildProcess daemon;
    ASSERT_TRUE(StartDaemon(daemon, {"SSL_CERT_FILE=" + files_.ca.cert})) << daemon.output();
    ASSERT_TRUE(hub.WaitForHandshakes(1)) << daemon.output();

    const auto closed = std::chrono::steady_clock::now();
    hub.Close(1);
    ASSERT_TRUE(hub.WaitForHandshakes(2)) << daemon.output();
    EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
    EXPECT_EQ(hub.Handshakes()[1].Values("Merovane-Auth"),
              std::vector<std::string>{"11:PASS0001"});

    const std::string document = R"(<request xmlns="urn:skarvel" token="t"/>)";
    const int connection = hub.Handshakes()[1].connection;
    hub.Send(connection, "POST /web HTTP/1.1\r\nHost: hub\r\nOstrel-Id: 5\r\nContent-Length: " +
                             std::to_string(document.size()) + "\r\n\r\n" + document);
    ASSERT_TRUE(hub.WaitForMessages(connection, 1)) << daemon.output();
    const std::string reply = hub.Messages(connection)[0];
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nOstrel-Id: 5\r\n"), std::string::npos) << reply;

    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.Wait(30000), 0) << daemon.output();
    EXPECT_EQ(daemon.output().find("VESK:"), std::string::npos) << daemon.output();
    EXPECT_EQ(hub.Connections(), 2);
}

} // namespace
