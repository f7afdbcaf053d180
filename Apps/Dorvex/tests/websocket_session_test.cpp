// The hub connection in the test process against the fake hub on 127.0.0.1,
// with shortened times: the handshake's fields, requests relayed to the fake
// runtime and their responses, the failure and reconnect policy, pings, and
// completions of a replaced connection that must touch nothing.
#include "websocket_session.h"

#include "dorvex.h"
#include "online_id_table.h"
#include "tls_context.h"

#include "fake_hub/fake_hub.h"
#include "support/capture_server.h"
#include "support/child_process.h"
#include "support/company_files.h"
#include "support/http_server_env.h"
#include "support/test_certificates.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/error.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

// A response as the hub reads it from a message.
struct HubReply {
    unsigned status = 0;
    std::map<std::string, std::string> fields;
    std::string body;
};

// Splits one HTTP response into status, fields and body. Text without a blank line gives back the
// default reply, whose status 0 matches no expected status, so a malformed message shows up as a
// failed expectation in the caller.
HubReply ParseReply(const std::string& text) {
    HubReply reply;
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return reply;
    reply.body = text.substr(head_end + 4);
    std::size_t at = text.find("\r\n");
    // In "HTTP/1.1 200 OK" the version and its space take indexes 0 to 8, so the three digits of
    // the status start at index 9.
    reply.status = static_cast<unsigned>(std::atoi(text.substr(9, 3).c_str()));
    // Here at stands on the CRLF that ends the previous line, and each turn reads from at + 2 to
    // the next CRLF. The CRLF of the last field is also the first half of the blank line, so at
    // then equals head_end and the loop ends. A head with only a status line yields no fields.
    while (at < head_end) {
        const std::size_t next = text.find("\r\n", at + 2);
        const std::string line = text.substr(at + 2, next - at - 2);
        const auto colon = line.find(": ");
        // A line without ": " is skipped, and a repeated field name keeps its last value.
        if (colon != std::string::npos)
            reply.fields[line.substr(0, colon)] = line.substr(colon + 2);
        at = next;
    }
    return reply;
}

// A relayed request: method and target, an Ostrel-Id, extra field lines.
std::string HubRequest(const std::string& method, const std::string& target, int id,
                       const std::string& body, const std::string& extra = "") {
    // Content-Length is derived from the body, so an empty body sends 0. Each line in extra must
    // bring its own CRLF, since the blank line that ends the head is appended directly after it.
    return method + " " + target + " HTTP/1.1\r\nHost: hub\r\nOstrel-Id: " + std::to_string(id) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Returns the text between the quotes of the first name="..." found. A missing attribute gives
// "(none)", which keeps it apart from an attribute that is present but empty.
std::string Attribute(const std::string& text, const std::string& name) {
    const std::string key = name + "=\"";
    const auto at = text.find(key);
    if (at == std::string::npos)
        return "(none)";
    const auto start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
}

// Builds the exact log line expected for a failure, so that tests can compare whole lines. A
// refused connection on Linux gives "VESK: failed to open Ostrel connection with error system:111
// (Connection refused)".
std::string FailureLine(const std::string& step, const error_code& ec) {
    return "VESK: failed to " + step + " with error " + ec.category().name() + ":" +
           std::to_string(ec.value()) + " (" + ec.message() + ")";
}

// Fixture that runs the daemon's hub connection against a fake hub. SetUp prepares certificates,
// two companies with online ids and the shortened times; a test then adjusts timing_ or the
// company files, calls StartHub and finally Connect. Changes to timing_ belong before Connect,
// which hands it to the connection.
class HubConnection : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        const std::string dir = dir_.string();
        // The leaf certificate names localhost, the host Connect asks for, and is issued by the CA
        // that SSL_CERT_FILE points to. The failure cases each break just one of these two
        // conditions.
        ca_ = MakeTestCa(dir, "ca");
        leaf_ = MakeTestLeaf(dir, "hub", ca_, "DNS:localhost,IP:127.0.0.1");
        ::setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
        // The variable SSL_CERT_FILE is already set at this point, because OpenSSL looks it up
        // when the default verify paths are loaded into a context.
        tls_ = create_tls_context((dir_ / "none.ini").string());
        ASSERT_TRUE(tls_);
        // Companies 1 and 3 leave a gap at 2, which other tests fill. The zero-padded id field
        // "00000011" appears in the handshake as 11, giving "11:PASS0001".
        WriteSystemFile(1, "00000011", "PASS0001");
        WriteSystemFile(3, "00000033", "PASS0003");
        Service().online_ids().set_folder(dir + "/");
        Service().online_ids().load_online_ids();
        // The deadline and the ping interval are long enough to stay out of tests that don't
        // shorten them. The two delays differ, 20 ms against 150 ms, so that a recorded delay
        // tells which policy was applied.
        timing_.deadline = 20s;
        timing_.retry_delay = 20ms;
        timing_.refused_delay = 150ms;
        timing_.ping_interval = 1h;
        // Both callbacks store under retries_lock_, because the test thread reads the same values
        // through Retries and Queued while the daemon's threads run. They capture this, so the
        // fixture must outlive the connection that calls them.
        timing_.on_retry = [this](const error_code& ec, std::chrono::milliseconds delay) {
            std::lock_guard<std::mutex> guard(retries_lock_);
            retries_.emplace_back(ec, delay);
        };
        timing_.on_queued = [this](std::size_t queued) {
            std::lock_guard<std::mutex> guard(retries_lock_);
            queued_ = queued;
        };
    }
    // The fake hub is released only after the base class has torn down. The environment variable
    // belongs to the whole process, so it is removed before the next test.
    void TearDown() override {
        HttpServerTest::TearDown();
        hub_.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    void WriteSystemFile(int n, const std::string& id_field, const std::string& credential) {
        WriteCompanySystemFile(dir_, n, id_field, credential);
    }

    void StartHub(const TestCertificate& certificate) {
        hub_ = std::make_unique<FakeHub>(certificate.cert, certificate.key);
    }
    // Starts the daemon's threads and its hub connection to localhost.
    void Connect(std::uint16_t port = 0) {
        // Port 0 stands for the fake hub's own port and needs an earlier StartHub, since hub_ is
        // null until then. Only a nonzero port can be used without a hub.
        StartThreads();
        start_hub_connection(Service().network_io(), *tls_, Service(), "localhost",
                             std::to_string(port ? port : hub_->port()), timing_);
    }

    std::vector<std::pair<error_code, std::chrono::milliseconds>> Retries() {
        // The list is returned as a copy made under the lock, so a caller can loop over it while
        // further attempts are being recorded.
        std::lock_guard<std::mutex> guard(retries_lock_);
        return retries_;
    }
    // How many responses the connection's outgoing queue held last.
    std::size_t Queued() {
        std::lock_guard<std::mutex> guard(retries_lock_);
        return queued_;
    }
    bool WaitForRetries(std::size_t count) {
        // The count is a lower bound: attempts go on while the test looks, so more may have been
        // recorded by the time it returns.
        return WaitUntil([&] { return Retries().size() >= count; }, 30000);
    }
    // The logged lines that begin with "VESK: ".
    std::vector<std::string> HubErrors() {
        std::vector<std::string> lines;
        // Other parts of the daemon may log too, so only this prefix is counted. Searching
        // backwards from position 0 matches nothing but the start of the line.
        for (const std::string& line : Errors())
            if (line.rfind("VESK: ", 0) == 0)
                lines.push_back(line);
        return lines;
    }

    TestCertificate ca_;
    TestCertificate leaf_;
    std::shared_ptr<net::ssl::context> tls_;
    std::unique_ptr<FakeHub> hub_;
    hub_timing timing_;
    std::mutex retries_lock_; // guards retries_ and queued_
    std::vector<std::pair<error_code, std::chrono::milliseconds>> retries_;
    // The last reported length, not the highest, so it can fall again as responses are sent.
    std::size_t queued_ = 0;
};

TEST_F(HubConnection, HandshakeCarriesUserAgentAndOneAuthFieldPerCompanyInOrder) {
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    const FakeHub::Handshake handshake = hub_->Handshakes().front();
    EXPECT_EQ(handshake.target, "/hub/login");
    // Values gives every occurrence of the field, so comparing with a one-element list also proves
    // that the field is sent exactly once.
    EXPECT_EQ(handshake.Values("Host"), std::vector<std::string>{"localhost"});
    EXPECT_EQ(handshake.Values("User-Agent"), std::vector<std::string>{"Dorvex/2.33.0.62179"});
    EXPECT_EQ(handshake.Values("Merovane-Auth"),
              (std::vector<std::string>{"11:PASS0001", "33:PASS0003"}));
    // Compression is neither offered nor accepted.
    EXPECT_TRUE(handshake.Values("Sec-WebSocket-Extensions").empty());
    EXPECT_TRUE(HubErrors().empty());
}

// The descriptors of this process whose TCP peer is 127.0.0.1 on the port,
// each with whether it is close-on-exec.
std::vector<bool> CloseOnExecOfSocketsTo(std::uint16_t port) {
    std::vector<bool> marks;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // Descriptors that are not connected sockets fail getpeername and are skipped. The fake
        // hub's accepted sockets live in the same process, but their peer is the daemon's own
        // local port, so only the client end matches the hub's port.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port ||
            peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        // On failure fcntl returns -1, which has all bits set and would pass the FD_CLOEXEC test;
        // hence the check for a negative value first.
        const int flags = ::fcntl(fd, F_GETFD);
        marks.push_back(flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
    return marks;
}

TEST_F(HubConnection, ItsSocketIsNotInheritedByProgramsTheDaemonStarts) {
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    // The comparison demands exactly one such socket, so it also fails when none is found and the
    // mark could not be checked.
    EXPECT_EQ(CloseOnExecOfSocketsTo(hub_->port()), std::vector<bool>{true});
}

TEST_F(HubConnection, CredentialThatWouldBreakTheHeaderLeavesItsCompanyOut) {
    // Written out unchanged, this credential would end its field line and add a field X to the
    // handshake. Company 2 lies between the two valid ones, so the test also shows that skipping
    // it doesn't stop the companies after it.
    WriteSystemFile(2, "00000022", "AB\r\nX: y");
    Service().online_ids().load_online_ids();
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    EXPECT_EQ(hub_->Handshakes().front().Values("Merovane-Auth"),
              (std::vector<std::string>{"11:PASS0001", "33:PASS0003"}));
    EXPECT_TRUE(hub_->Handshakes().front().Values("X").empty());
    const std::vector<std::string> errors = HubErrors();
    ASSERT_EQ(errors.size(), 1u);
    // The log has to name the company, while the next expectation makes sure that no part of its
    // credential is written to the log.
    EXPECT_NE(errors[0].find("company 2 "), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("AB"), std::string::npos) << errors[0];
}

TEST_F(HubConnection, RelayedRequestsAreRoutedAndAnsweredWithTheirOstrelId) {
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    struct Case {
        const char* what;
        std::string request;
        unsigned status;
        std::string source; // the source the runtime saw, or "" for a 400
    };
    const std::string doc = Document("t");
    const std::vector<Case> cases = {
        {"POST /web", HubRequest("POST", "/web", 1, doc), 200, ""},
        {"POST /raw from LOCAL", HubRequest("POST", "/raw", 2, doc, "Merovane-Source: LOCAL\r\n"),
         200, "LOCAL"},
        {"POST /raw without a source", HubRequest("POST", "/raw", 3, doc), 400, ""},
        {"GET /web", HubRequest("GET", "/web", 4, ""), 400, ""},
        {"a source that would end the runtime's marker",
         HubRequest("POST", "/raw", 5, doc, "Merovane-Source: a-->b\r\n"), 400, ""},
        {"a source with a control character",
         HubRequest("POST", "/web", 6, doc, "Merovane-Source: a\tz\r\n"), 400, ""},
        {"an unreadable request", "NOT HTTP\r\n\r\n", 400, ""},
    };
    // The requests go out without waiting for replies, so the replies may come back in another
    // order. They are therefore matched by Ostrel-Id below and not by position.
    for (const Case& c : cases)
        hub_->Send(1, c.request);
    ASSERT_TRUE(hub_->WaitForMessages(1, cases.size()));
    std::map<std::string, HubReply> by_id;
    for (const std::string& message : hub_->Messages(1)) {
        const HubReply reply = ParseReply(message);
        const auto id = reply.fields.find("Ostrel-Id");
        // A reply without an Ostrel-Id is filed under the empty key. Only the unreadable request
        // gets one, since no id could be taken from it.
        by_id[id == reply.fields.end() ? "" : id->second] = reply;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Case i was sent with id i + 1, so the first of the seven cases is looked up as "1" and
        // the sixth as "6". The last, at index 6, has no id and is looked up as "".
        const std::string id = i + 1 == cases.size() ? "" : std::to_string(i + 1);
        ASSERT_EQ(by_id.count(id), 1u) << c.what;
        // Not const, because operator[] on the fields adds a missing name with an empty value; an
        // absent field then fails its comparison instead of throwing.
        HubReply& reply = by_id[id];
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.fields["Server"], "Dorvex/2.33.0.62179") << c.what;
        EXPECT_EQ(reply.fields["Content-Length"], std::to_string(reply.body.size())) << c.what;
        if (c.status == 400) {
            EXPECT_EQ(reply.body, "Bad request\r\n") << c.what;
            continue;
        }
        EXPECT_EQ(Attribute(reply.body, "token"), "t") << c.what;
        // An accepted request with an empty expected source, here the POST to /web, is checked
        // only for its token.
        if (!c.source.empty()) {
            EXPECT_EQ(Attribute(reply.body, "source"), c.source) << c.what;
        }
    }
    // The refused sources are logged with their control bytes escaped; the
    // unreadable request is logged as a parse failure.
    const std::vector<std::string> errors = HubErrors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "VESK: refused a request whose Merovane-Source \"a-->b\" cannot be "
                         "passed on"),
              1);
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "VESK: refused a request whose Merovane-Source \"a\\x09z\" cannot be "
                         "passed on"),
              1);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& line) {
                                // Only the start of the line is compared, so the test doesn't
                                // depend on the details logged after it.
                                return line.rfind("VESK: failed to parse Ostrel request", 0) == 0;
                            }),
              1);
}

// What each failure logs (once, however often it repeats) and the delay
// before the next attempt.
struct FailureCase {
    const char* name;
    const char* hub; // the hub's certificate: "hub", "untrusted", "mismatched"; "" for no hub
    FakeHub::Answer answer;
    // The words that FailureLine puts after "failed to", which tell at which stage the attempt
    // ended.
    const char* step;
    // A predicate instead of one code, since the exact value of a TLS or handshake error can vary
    // within its group.
    bool (*is_error)(const error_code& ec);
    // True expects timing_.refused_delay before the next attempt, false the shorter
    // timing_.retry_delay.
    bool refused_delay;
};

bool IsRefused(const error_code& ec) {
    return ec == net::error::connection_refused;
}
bool IsHandshakeFailure(const error_code& ec) {
    // This compares with an error condition, not a code: Beast maps its various upgrade failures
    // to it, so any of them matches.
    return ec == websocket::condition::handshake_failed;
}
bool IsTlsFailure(const error_code& ec) {
    return ec.category() == net::error::get_ssl_category();
}

// A closed port and a refused upgrade wait the longer delay, while both certificate failures are
// retried at the short one.
const FailureCase kFailureCases[] = {
    {"NothingListens", "", FakeHub::Answer::kAccept, "open Ostrel connection", IsRefused, true},
    {"UpgradeRefused", "hub", FakeHub::Answer::kRefuse, "complete Ostrel connection",
     IsHandshakeFailure, true},
    {"UntrustedCertificate", "untrusted", FakeHub::Answer::kAccept, "secure Ostrel connection",
     IsTlsFailure, false},
    {"CertificateForAnotherName", "mismatched", FakeHub::Answer::kAccept,
     "secure Ostrel connection", IsTlsFailure, false},
};

class HubFailure : public HubConnection, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HubFailure, IsLoggedOnceAndRetriedAtItsDelay) {
    const FailureCase& c = GetParam();
    const std::string dir = dir_.string();
    const std::string hub = c.hub;
    const ClosedPort closed;
    std::uint16_t port = 0;
    if (hub == "hub") {
        StartHub(leaf_);
    } else if (hub == "untrusted") {
        // The name is right and only the issuer is unknown, so a failure here can come only from
        // the check of the chain.
        StartHub(MakeTestLeaf(dir, "untrusted", MakeTestCa(dir, "other-ca"), "DNS:localhost"));
    } else if (hub == "mismatched") {
        // The issuer is the trusted CA and only the name differs from localhost, so this case
        // depends on the check of the host name.
        StartHub(MakeTestLeaf(dir, "mismatched", ca_, "DNS:other.example"));
    } else {
        port = closed.port();
    }
    if (hub_)
        hub_->SetAnswer(c.answer);
    Connect(port);
    // At least three attempts must have failed before the log is read; otherwise a single line
    // would prove nothing about repeats being silent.
    ASSERT_TRUE(WaitForRetries(3));
    for (const auto& [ec, delay] : Retries()) {
        EXPECT_TRUE(c.is_error(ec)) << ec.category().name() << ":" << ec.value();
        EXPECT_EQ(delay, c.refused_delay ? timing_.refused_delay : timing_.retry_delay);
    }
    const std::vector<std::string> errors = HubErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], FailureLine(c.step, Retries().front().first));
}

// GoogleTest accepts only letters, digits and underscores in these suffixes, so the names in the
// table must have no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Cases, HubFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubConnection, WithoutOnlineIdsNoAttemptIsMadeUntilACompanyHasOne) {
    fs::remove_all(dir_ / "VOZe1");
    fs::remove_all(dir_ / "VOZe3");
    Service().online_ids().load_online_ids();
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(WaitForRetries(2));
    EXPECT_EQ(Retries().front().first, websocket::error::no_connection_upgrade);
    EXPECT_EQ(Retries().front().second, timing_.refused_delay);
    // No connection reached the hub, so the error was raised locally before connecting, although
    // its code is one that Beast also uses for a failed upgrade.
    EXPECT_EQ(hub_->Connections(), 0);
    EXPECT_EQ(HubErrors(), std::vector<std::string>{FailureLine(
                               "start Ostrel connection", websocket::error::no_connection_upgrade)});
    // The ids are read again before every attempt.
    WriteSystemFile(2, "00000022", "PASS0002");
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    EXPECT_EQ(hub_->Handshakes().front().Values("Merovane-Auth"),
              std::vector<std::string>{"22:PASS0002"});
}

TEST_F(HubConnection, ARefusedUpgradeReadsTheCredentialsAgain) {
    StartHub(leaf_);
    hub_->SetAnswer(FakeHub::Answer::kRefuse);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    // Written only after the first refused handshake, so that attempt carried the old credential
    // and a later one has to pick up the change without a restart.
    WriteSystemFile(3, "00000033", "NEWPASS3");
    // An attempt after a refusal that read the new file sends it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto handshakes = hub_->Handshakes();
            return handshakes.back().Values("Merovane-Auth") ==
                   std::vector<std::string>{"11:PASS0001", "33:NEWPASS3"};
        },
        30000));
}

TEST_F(HubConnection, ASilentHubIsLeftAtTheDeadlineWithoutALogLine) {
    // Shortened before Connect, as the hub accepts the connection but never answers and each
    // attempt lasts until the deadline.
    timing_.deadline = 200ms;
    StartHub(leaf_);
    hub_->SetAnswer(FakeHub::Answer::kSilent);
    Connect();
    ASSERT_TRUE(WaitForRetries(2));
    EXPECT_GE(hub_->Connections(), 2);
    for (const auto& [ec, delay] : Retries()) {
        // The deadline shows up as an aborted operation and counts as an ordinary retry, with the
        // short delay and not the one for refusals.
        EXPECT_EQ(ec, net::error::operation_aborted);
        EXPECT_EQ(delay, timing_.retry_delay);
    }
    EXPECT_TRUE(HubErrors().empty());
}

TEST_F(HubConnection, AnOversizeMessageMeansAReconnect) {
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    // Connections are numbered from 1, so the one made after this failure is addressed as 2 below.
    hub_->SendOversize(1);
    ASSERT_TRUE(hub_->WaitForHandshakes(2));
    // The read fails with the message's size or, when the hub is still
    // sending as the daemon closes, with the TLS teardown's error.
    ASSERT_EQ(Retries().size(), 1u);
    EXPECT_EQ(Retries()[0].second, timing_.retry_delay);
    const std::vector<std::string> errors = HubErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], FailureLine("read Ostrel request", Retries()[0].first));
    // The new connection serves.
    hub_->Send(2, HubRequest("POST", "/web", 7, Document("after")));
    ASSERT_TRUE(hub_->WaitForMessages(2, 1));
    EXPECT_EQ(ParseReply(hub_->Messages(2)[0]).fields["Ostrel-Id"], "7");
}

TEST_F(HubConnection, TheHubsNormalCloseMeansAReconnectWithoutALogLine) {
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    hub_->Close(1);
    ASSERT_TRUE(hub_->WaitForHandshakes(2));
    ASSERT_EQ(Retries().size(), 1u);
    // A normal close ends the pending read with this code, which is retried at the short delay but
    // not logged.
    EXPECT_EQ(Retries()[0].first, websocket::error::closed);
    EXPECT_EQ(Retries()[0].second, timing_.retry_delay);
    EXPECT_TRUE(HubErrors().empty());
    hub_->Send(2, HubRequest("POST", "/web", 8, Document("again")));
    ASSERT_TRUE(hub_->WaitForMessages(2, 1));
    EXPECT_EQ(ParseReply(hub_->Messages(2)[0]).fields["Ostrel-Id"], "8");
}

// Responses are queued in the order in which they are finished, here the
// reverse of their requests' order, and go out in that order once the hub
// takes the connection again.
TEST_F(HubConnection, ResponsesFinishedWhileDisconnectedGoOutInTheirOrderAfterTheNextHandshake) {
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    const std::vector<std::string> tokens = {"a", "b", "c"};
    std::vector<std::string> gates;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        gates.push_back(Gate(tokens[i]));
        hub_->Send(1, HubRequest("POST", "/web", static_cast<int>(i),
                                 Document(tokens[i], "gate", gates.back())));
    }
    // Every request must have reached the runtime before the hub goes away; one still on its way
    // would be lost with the connection and its response would never be queued.
    for (const std::string& token : tokens)
        ASSERT_TRUE(WaitForLog(0, "wait " + token));
    // The hub goes and refuses to come back while the responses are finished,
    // one after the other, the last request's first.
    hub_->SetAnswer(FakeHub::Answer::kRefuse);
    // Refusal is already switched on, so the reconnect that this triggers can't be accepted and
    // take responses before all three are finished.
    hub_->HalfClose(1);
    ASSERT_TRUE(hub_->WaitForHandshakes(2));
    std::vector<std::string> finished;
    // The decrement in the condition lets an unsigned index run 2, 1, 0 and stop without wrapping
    // around.
    for (std::size_t i = tokens.size(); i-- > 0;) {
        OpenGate(gates[i]);
        finished.push_back(tokens[i]);
        // Waiting for the queue to reach 1, 2 and then 3 before the next gate opens fixes the
        // order in which the responses finish. Without it two of them could be queued in either
        // order.
        ASSERT_TRUE(WaitUntil([&] { return Queued() == finished.size(); }, 30000))
            << "queued " << Queued() << " of " << finished.size();
    }
    // The number of handshakes so far is the index of the next one. Its connection number has to
    // be read from there, since the refused attempts in between make it impossible to assume 2.
    const std::size_t refusals = hub_->Handshakes().size();
    hub_->SetAnswer(FakeHub::Answer::kAccept);
    ASSERT_TRUE(WaitUntil([&] { return hub_->Handshakes().size() > refusals; }, 30000));
    const int connection = hub_->Handshakes()[refusals].connection;
    ASSERT_TRUE(hub_->WaitForMessages(connection, tokens.size()));
    std::vector<std::string> received;
    for (const std::string& message : hub_->Messages(connection))
        received.push_back(Attribute(ParseReply(message).body, "token"));
    EXPECT_EQ(received, finished);
    // The first comparison ties sending to the order of finishing; this one pins that order down
    // as the reverse of the requests, so sending in request order would fail.
    EXPECT_EQ(finished, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(HubConnection, APingFollowsTheLastWriteAfterTheInterval) {
    timing_.ping_interval = 300ms;
    StartHub(leaf_);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    // Two pings on one connection show that the timer is started again after a ping and doesn't
    // fire just once.
    ASSERT_TRUE(hub_->WaitForPings(1, 2));
    EXPECT_EQ(hub_->Connections(), 1);
    EXPECT_TRUE(HubErrors().empty());
}

// The first connection's hub stops reading while a large response is being
// written, then ends its side: the daemon connects again, and the stalled
// write of the old stream fails only after the new handshake. The new
// connection stays up (its ping timer survives) and gets the response whole,
// followed by the responses queued behind it, in their order (requests with
// a source that cannot be passed on are answered at once, as they are read).
TEST_F(HubConnection, ALateFailureOfTheOldStreamLeavesTheNewConnectionAlone) {
    timing_.ping_interval = 500ms;
    StartHub(leaf_);
    // Reading is off while the first connection is set up and on again after its handshake.
    // Connection 1 stays unread, which the wait on Unread(1) relies on, while connection 2 is read
    // normally.
    hub_->SetReading(false);
    Connect();
    ASSERT_TRUE(hub_->WaitForHandshakes(1));
    hub_->SetReading(true);
    // The body of 12582912 bytes has to exceed what the sockets can buffer; otherwise the write
    // would complete and leave nothing to fail late.
    const std::size_t size = 12 * 1024 * 1024;
    hub_->Send(1, HubRequest("POST", "/web", 1,
                             "<request xmlns=\"urn:skarvel\" mode=\"big\" size=\"" +
                                 std::to_string(size) + "\"/>"));
    // More than pings: the large response is being written.
    ASSERT_TRUE(WaitUntil([&] { return hub_->Unread(1) > 8192; }, 30000));
    // Sent only once the large response is being written, so these three answers line up behind
    // it, and before the half-close, while connection 1 still delivers requests.
    for (int id = 2; id <= 4; ++id)
        hub_->Send(1, HubRequest("POST", "/web", id, Document("queued"),
                                 "Merovane-Source: a-->b\r\n"));
    hub_->HalfClose(1);
    ASSERT_TRUE(hub_->WaitForHandshakes(2));
    ASSERT_TRUE(hub_->WaitForMessages(2, 4)) << hub_->Messages(2).size();
    const HubReply reply = ParseReply(hub_->Messages(2)[0]);
    EXPECT_EQ(reply.status, 200u);
    // The full size on the new connection shows that the interrupted response is sent again from
    // its start and not continued from where the old stream stopped.
    EXPECT_EQ(reply.body.size(), size);
    for (int id = 2; id <= 4; ++id) {
        // The large response is message 0, so the answer to request 2 is at index 1 and the one to
        // request 4 at index 3.
        HubReply queued = ParseReply(hub_->Messages(2)[id - 1]);
        EXPECT_EQ(queued.status, 400u);
        EXPECT_EQ(queued.fields["Ostrel-Id"], std::to_string(id));
    }
    // A ping on connection 2, with still only two connections and one retry, shows that the old
    // stream's failure neither stopped the new timer nor caused another reconnect.
    ASSERT_TRUE(hub_->WaitForPings(2, 1));
    EXPECT_EQ(hub_->Connections(), 2);
    EXPECT_EQ(Retries().size(), 1u);
}

TEST(HubSource, ValuesThatWouldBreakTheRuntimeFramingAreRefused) {
    // Refused are "-->" at any position and control characters, including NUL and DEL; the parts
    // "->" and "--" alone pass, as does an empty source. The field is a std::string because the
    // NUL case needs its explicit length of 5: a plain literal would end at "nul" and be valid.
    const struct {
        std::string source;
        bool valid;
    } cases[] = {
        {"", true},          {"LOCAL", true},         {"ONLINE 12-34", true},
        {"a-->b", false},    {"-->", false},          {"line\r\nbreak", false},
        {"tab\there", false}, {std::string("nul\0x", 5), false}, {"del\x7f", false},
        {"->", true},         {"--", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_hub_source(c.source), c.valid) << c.source;
}

} // namespace
