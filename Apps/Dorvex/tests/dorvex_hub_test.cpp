// The built program (a copy, console mode) connected to the fake hub of the
// test process: the hub at localhost on its free port, the test CA trusted
// through SSL_CERT_FILE, two companies with online ids. The hub sees the
// login, relays requests that the fake runtime answers, and the daemon stops
// promptly while connected.
#include "fake_hub/fake_hub.h"
#include "support/company_files.h"
#include "support/dorvex_serving.h"

#include <csignal>
#include <map>
#include <gtest/gtest.h>

namespace {

constexpr char kDocument[] = R"(<request xmlns="urn:skarvel" token="t"/>)";

std::string Relayed(const std::string& target, int id, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: hub\r\nOstrel-Id: " + std::to_string(id) +
           "\r\nContent-Length: " + std::to_string(sizeof kDocument - 1) + "\r\n" + extra +
           "\r\n" + kDocument;
}

using DorvexHubRun = DorvexServing;

TEST_F(DorvexHubRun, ServesRequestsRelayedByTheHub) {
    FakeHub hub(files_.leaf.cert, files_.leaf.key);
    WriteCompanySystemFile(dir_, 1, "00000011", "PASS0001");
    WriteCompanySystemFile(dir_, 3, "00000033", "PASS0003");
    WriteIni(ServingIni("", "Hub=localhost\r\nHubPort=" + std::to_string(hub.port()) + "\r\n") +
             "BrowserPath=" + dir_.string() + "/VOZe1/Browser\r\n");
    ChildProcess daemon;
    ASSERT_TRUE(StartDaemon(daemon, {"SSL_CERT_FILE=" + files_.ca.cert})) << daemon.output();

    ASSERT_TRUE(hub.WaitForHandshakes(1)) << daemon.output();
    const FakeHub::Handshake login = hub.Handshakes().front();
    EXPECT_EQ(login.target, "/hub/login");
    EXPECT_EQ(login.Values("User-Agent"), std::vector<std::string>{"Dorvex/2.33.0.62179"});
    EXPECT_EQ(login.Values("Merovane-Auth"),
              (std::vector<std::string>{"11:PASS0001", "33:PASS0003"}));

    hub.Send(1, Relayed("/web", 1));
    hub.Send(1, Relayed("/raw", 2, "Merovane-Source: LOCAL\r\n"));
    hub.Send(1, Relayed("/raw", 3));
    ASSERT_TRUE(hub.WaitForMessages(1, 3)) << daemon.output();
    std::map<std::string, std::string> replies; // Ostrel-Id -> status line and body
    for (const std::string& message : hub.Messages(1)) {
        const auto id_at = message.find("Ostrel-Id: ");
        ASSERT_NE(id_at, std::string::npos) << message;
        const std::string id = message.substr(id_at + 11, message.find("\r\n", id_at) - id_at - 11);
        replies[id] = message.substr(0, message.find("\r\n")) + " " +
                      message.substr(message.find("\r\n\r\n") + 4);
    }
    EXPECT_EQ(replies["1"].rfind("HTTP/1.1 200 OK <echo company=\"1\" source=\"\" token=\"t\"", 0),
              0u)
        << replies["1"];
    EXPECT_EQ(
        replies["2"].rfind("HTTP/1.1 200 OK <echo company=\"1\" source=\"LOCAL\" token=\"t\"", 0),
        0u)
        << replies["2"];
    EXPECT_EQ(replies["3"], "HTTP/1.1 400 Bad Request Bad request\r\n");
    ASSERT_TRUE(WaitForRuntimeLog("text ")) << daemon.output();

    // A stop while connected ends the daemon without waiting for the
    // connection's timer (its next ping is 100 seconds away).
    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.Wait(30000), 0) << daemon.output();
    EXPECT_EQ(daemon.output().find("VESK:"), std::string::npos) << daemon.output();
}

} // namespace
