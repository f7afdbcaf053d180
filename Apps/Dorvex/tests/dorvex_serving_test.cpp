// The built program serving for real (a copy in a temporary folder, console
// mode): HTTP and HTTPS on one port answered by the fake runtime, TLS 1.2
// only, start-ups that the TLS set-up stops, a second daemon on a taken port
// that still serves its request folder, and the one-shot posts -b and -r reaching the runtime through a running
// daemon.
#include "support/dorvex_serving.h"
#include "support/http_test_client.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char kDocument[] = R"(<request xmlns="urn:skarvel" token="t"/>)";
constexpr char kEcho[] = R"(<echo company="1" source="LOCAL" token="t")";

using DorvexServingRun = DorvexServing;

TEST_F(DorvexServingRun, HttpAndHttpsOnOnePort) {
    WriteIni(ServingIni());
    ChildProcess daemon;
    ASSERT_TRUE(StartDaemon(daemon)) << daemon.output();
    std::ofstream(dir_ / "req.xml") << kDocument;
    const std::string body = "@" + (dir_ / "req.xml").string();

    std::string out;
    EXPECT_EQ(Curl({Url("https", "localhost") + "/web", "--data-binary", body}, &out), 0) << out;
    EXPECT_EQ(out.rfind(kEcho, 0), 0u) << out;
    EXPECT_EQ(Curl({Url("http", "127.0.0.1") + "/web", "--data-binary", body}, &out), 0) << out;
    EXPECT_EQ(out.rfind(kEcho, 0), 0u) << out;

    // TLS 1.2 verifies against the test CA; 1.3 and 1.1 are refused.
    const std::vector<std::string> client = {"s_client", "-connect",
                                             "127.0.0.1:" + std::to_string(TestDaemonPort()),
                                             "-servername", "localhost", "-CAfile", files_.ca.cert,
                                             "-verify_return_error"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = client;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    EXPECT_EQ(Openssl(with({"-tls1_2"}), &out), 0) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
    for (const auto& refused : {std::vector<std::string>{"-tls1_3"},
                                std::vector<std::string>{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}}) {
        SCOPED_TRACE(refused.front());
        EXPECT_NE(Openssl(with(refused), &out), 0) << out;
        EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
    }

    EXPECT_EQ(StopDaemon(daemon), 0) << daemon.output();
    // The refused handshakes are the only failures, beside the hub
    // connection's (no company has an online id).
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = daemon.output().find("failed to ", at)) != std::string::npos;
         ++at) {
        const std::size_t line = daemon.output().rfind('\n', at) + 1;
        if (daemon.output().compare(line, 5, "VESK:") == 0)
            continue;
        ++failures;
        EXPECT_EQ(daemon.output().compare(line, 36, "HTTP: failed to complete HTTPS hands"), 0)
            << daemon.output();
    }
    EXPECT_EQ(failures, 2u) << daemon.output();
    EXPECT_EQ(daemon.output().find(kKeyPassword), std::string::npos);
}

TEST_F(DorvexServingRun, TlsSetUpFailuresStopTheStart) {
    const std::string small_dh = (dir_ / "dh512.pem").string();
    ASSERT_TRUE(MakeTestDhParameters("bits:512", small_dh));
    struct Case {
        const char* what;
        std::string ini;
        std::string failure;
    };
    const Case cases[] = {
        {"wrong KeyPassword",
         kHighPortsIni + "CertFile=" + files_.leaf.cert + "\r\nKeyFile=" + files_.encrypted_key +
             "\r\nParamFile=" + files_.dh + "\r\nKeyPassword=wrong one\r\n",
         "failed to load private key file with error asio.ssl:"},
        {"DH parameters too small",
         kHighPortsIni + "CertFile=" + files_.leaf.cert + "\r\nKeyFile=" + files_.leaf.key +
             "\r\nParamFile=" + small_dh + "\r\n",
         "failed to load dh parameters file with error asio.ssl:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteIni(c.ini);
        std::string out;
        EXPECT_EQ(Run({"-d"}, &out), 0) << out;
        EXPECT_NE(out.find("\n" + c.failure), std::string::npos) << out;
        EXPECT_EQ(out.find("started."), std::string::npos) << out;
        EXPECT_NE(out.find("Veltrane Daemon Server 2.33.0.62179 stopped.\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("wrong one"), std::string::npos) << "the pass phrase is a secret";
    }
}

TEST_F(DorvexServingRun, SecondDaemonOnThePortRunsOnWithoutIt) {
    WriteIni(ServingIni());
    ChildProcess first;
    ASSERT_TRUE(StartDaemon(first)) << first.output();

    // The second copy, in a folder of its own, with the same port and a
    // request folder.
    const fs::path other = dir_ / "other";
    const fs::path requests = other / "Requests";
    fs::create_directories(requests);
    fs::copy_file(program_, other / "Dorvex");
    std::ofstream(other / "Dorvex.ini", std::ios::binary)
        << ServingIni() << "BrowserPath=" << requests.string() << "\r\n";
    fs::copy_file(dir_ / "copy.xsl", other / "copy.xsl");
    ChildProcess second;
    ASSERT_TRUE(second.Start({(other / "Dorvex").string(), "-d"}));
    ASSERT_TRUE(second.WaitForOutput(kDaemonStarted, 30000)) << second.output();
    EXPECT_NE(second.output().find(
                  "\nfailed to bind acceptor with error system:98 (Address already in use)\n"),
              std::string::npos)
        << second.output();

    // The first still answers on the port; the second serves its request
    // folder and runs on until stopped.
    HttpTestClient client(TestDaemonPort());
    HttpReply reply;
    ASSERT_TRUE(client.Exchange(HttpRequest("POST", "/web", {}, "HTTP/1.1", kDocument), reply));
    EXPECT_EQ(reply.body.rfind(kEcho, 0), 0u) << reply.body;
    std::ofstream(requests / "drop.RQX") << kDocument;
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(requests / "drop.RPX"); }, 30000))
        << second.output();
    std::ifstream in(requests / "drop.RPX");
    const std::string answer(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(answer.rfind(kEcho, 0), 0u) << answer;
    EXPECT_EQ(StopDaemon(second), 0) << second.output();
    EXPECT_NE(second.output().find("stopped.\n"), std::string::npos) << second.output();
    EXPECT_EQ(StopDaemon(first), 0) << first.output();
}

// -b and -r post to the daemon that runs from the same folder; it hands the
// request to a runtime process of the company given, and runs the command.
// (An update-check request would be the daemon's own: any other name goes to
// the runtime.)
TEST_F(DorvexServingRun, OneShotPostsReachTheRuntimeThroughTheDaemon) {
    WriteIni(ServingIni());
    ChildProcess daemon;
    ASSERT_TRUE(StartDaemon(daemon)) << daemon.output();

    std::string out;
    EXPECT_EQ(Run({"-b", "refresh-menus", "-c", "3"}, &out), 0) << out;
    EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
    ASSERT_TRUE(WaitForRuntimeLog("text <request xmlns=\"urn:skarvel\" version=\"1.3\" "
                                  "discard-response=\"Y\"><refresh-menus><dummy/>"))
        << testing::PrintToString(RuntimeLog());
    // A runtime command starts the runtime program with the command in place
    // of the template's last argument.
    EXPECT_EQ(Run({"-r", "MENU1"}, &out), 0) << out;
    EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
    const std::string runtime = std::string(MEROVANE_TEST_HELPER_DIR) + "/fake_runtime";
    ASSERT_TRUE(WaitForRuntimeLog("start " + runtime + "|VOZE=1|QZPASS=secret|MENU1"))
        << testing::PrintToString(RuntimeLog());
    // The -b request went to a runtime process of company 3.
    EXPECT_EQ(RuntimeLog().front(), "start " + runtime + "|VOZE=3|QZPASS=secret|M0");
    EXPECT_EQ(StopDaemon(daemon), 0) << daemon.output();
}

} // namespace
