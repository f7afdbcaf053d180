// The HTTP(S) listener and its sessions in the test process, over real
// sockets on 127.0.0.1: routing, keep-alive and closing, responses in request
// order, pipelining limits, read errors, and plain HTTP with HTTPS on one port.
// The fake runtime answers through the pool; gates make it finish requests in
// the order a test chooses.
#include "tls_context.h"

#include "support/child_process.h"
#include "support/http_server_env.h"
#include "support/http_test_client.h"
#include "support/test_certificates.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;

// A POST of a request document.
std::string Post(const std::string& target, const std::string& document,
                 std::vector<std::string> fields = {}, const std::string& version = "HTTP/1.1") {
    return HttpRequest("POST", target, fields, version, document);
}

// The token of the fake runtime's echo in a reply body.
std::string Token(const HttpReply& reply) {
    const std::string key = "token=\"";
    const auto at = reply.body.find(key);
    if (at == std::string::npos)
        return "(no echo: " + reply.body + ")";
    // The token runs from behind the opening quote to the next quote. With token="r" found at
    // position 20, start is 27, the closing quote is at 28, and the length 28 - 27 gives "r".
    const auto start = at + key.size();
    return reply.body.substr(start, reply.body.find('"', start) - start);
}

// The positions of the lines in the log, in the order given; -1 for a line
// that is missing.
std::vector<long> LinePositions(const std::vector<std::string>& log,
                                const std::vector<std::string>& lines) {
    std::vector<long> positions;
    for (const std::string& line : lines) {
        // std::find stops at the first match, so a line logged twice counts at its earliest place.
        // Positions start at 0, which keeps -1 free for a missing line.
        const auto at = std::find(log.begin(), log.end(), line);
        positions.push_back(at == log.end() ? -1 : at - log.begin());
    }
    return positions;
}

using HttpSessions = HttpServerTest;

// Sends each request of the table over one connection and compares status, fields, body and new
// log lines. Because the connection is shared, a refused request must leave it usable: the next
// row's Exchange is asserted.
TEST_F(HttpSessions, RoutingTable) {
    StartServer();
    struct Case {
        const char* what;
        std::string request;
        unsigned status;
        std::string body;   // exact body, or "echo" for the runtime's echo
        std::string error;  // the error the web request handler logs, if any
    };
    const std::string doc = Document("r");
    const std::string bad = "Bad request\r\n";
    const Case cases[] = {
        {"POST /web", Post("/web", doc), 200, "echo", ""},
        {"a target that goes on", Post("/web?qzco=1", doc), 200, "echo", ""},
        {"/webx is /web too", Post("/webx", doc), 200, "echo", ""},
        // Accepted: the web request handler, not the routing, refuses the id.
        {"POST /web/7", Post("/web/7", doc), 400, "", "Online ID 7 not valid"},
        {"POST /raw from a local address", Post("/raw", doc), 200, "echo", ""},
        {"GET /web", HttpRequest("GET", "/web"), 400, bad, ""},
        {"another path", Post("/other", doc), 400, bad, ""},
        {"upper case", Post("/WEB", doc), 400, bad, ""},
        {"mixed case", Post("/Web", doc), 400, bad, ""},
        {"shorter than four", Post("/we", doc), 400, bad, ""},
        {"method in lower case", HttpRequest("post", "/web", {}, "HTTP/1.1", doc), 400, bad, ""},
        {"PUT /web", HttpRequest("PUT", "/web", {}, "HTTP/1.1", doc), 400, bad, ""},
    };
    HttpTestClient client(port_);
    ASSERT_TRUE(client.Connected());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Errors() keeps growing over the rows, so the count taken before the request marks where
        // this row's own lines begin.
        const std::size_t errors_before = Errors().size();
        HttpReply reply;
        ASSERT_TRUE(client.Exchange(c.request, reply));
        EXPECT_EQ(reply.status, static_cast<int>(c.status)) << reply.Raw();
        EXPECT_EQ(reply.head.rfind("HTTP/1.1 ", 0), 0u) << reply.head;
        EXPECT_EQ(reply.Field("Server"), "Dorvex/2.33.0.62179");
        if (c.body == "echo") {
            EXPECT_EQ(Token(reply), "r");
            EXPECT_NE(reply.body.find("source=\"LOCAL\""), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.body);
        }
        // The expected type follows from the expected body. The /web/7 row has an empty body,
        // equal neither to "echo" nor to the refusal text, so it falls through to no Content-Type.
        const std::string content_type = c.body == "echo" ? "application/xml; charset=iso-8859-1"
                                         : c.body == bad  ? "text/plain"
                                                          : "";
        EXPECT_EQ(reply.Field("Content-Type"), content_type);
        const std::vector<std::string> errors = Errors();
        const std::vector<std::string> logged(errors.begin() + static_cast<long>(errors_before),
                                              errors.end());
        EXPECT_EQ(logged, c.error.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.error});
    }
}

TEST_F(HttpSessions, OstrelIdIsEchoed) {
    StartServer();
    HttpTestClient client(port_);
    struct Case {
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {Post("/web", Document("o"), {"Ostrel-Id: 4711-abc"}), 200},
        {HttpRequest("GET", "/web", {"Ostrel-Id: 4711-abc"}), 400},
    };
    for (const Case& c : cases) {
        HttpReply reply;
        ASSERT_TRUE(client.Exchange(c.request, reply));
        EXPECT_EQ(reply.status, static_cast<int>(c.status));
        EXPECT_EQ(reply.Field("Ostrel-Id"), "4711-abc") << reply.head;
    }
    // This goes over the same connection as the two requests before, so it also shows that their
    // id is not carried into a later response.
    HttpReply reply;
    ASSERT_TRUE(client.Exchange(Post("/web", Document("o")), reply));
    EXPECT_EQ(reply.Field("Ostrel-Id"), "") << "no field, no echo";
}

TEST_F(HttpSessions, ConnectionsThatCloseAndStay) {
    StartServer();
    struct Case {
        const char* what;
        std::vector<std::string> fields;
        std::string version;
        bool stays_open;
        std::string status_line;
        std::string connection;
    };
    // The version sets the default and the Connection field overrides it. The response names the
    // connection only in the two rows that depart from their version's default: close for HTTP/1.1
    // and keep-alive for HTTP/1.0.
    const Case cases[] = {
        {"HTTP/1.0 without keep-alive", {}, "HTTP/1.0", false, "HTTP/1.0 200 OK", ""},
        {"HTTP/1.1 with close", {"Connection: close"}, "HTTP/1.1", false, "HTTP/1.1 200 OK",
         "close"},
        {"HTTP/1.0 with keep-alive", {"Connection: keep-alive"}, "HTTP/1.0", true,
         "HTTP/1.0 200 OK", "keep-alive"},
        {"HTTP/1.1", {}, "HTTP/1.1", true, "HTTP/1.1 200 OK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestClient client(port_);
        HttpReply reply;
        ASSERT_TRUE(client.Exchange(Post("/web", Document("k"), c.fields, c.version), reply));
        EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), c.status_line);
        EXPECT_EQ(reply.Field("Connection"), c.connection);
        EXPECT_EQ(Token(reply), "k");
        if (c.stays_open) {
            ASSERT_TRUE(client.Exchange(Post("/web", Document("k2"), c.fields, c.version), reply));
            EXPECT_EQ(Token(reply), "k2");
        } else {
            EXPECT_TRUE(client.WaitClosed());
        }
    }
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

// Each request waits in the fake runtime at its own gate until OpenGate lets it through. Opening
// the gates in reverse makes the responses ready as 3, 2, 1, while the client must still read 1,
// 2, 3.
TEST_F(HttpSessions, PipelinedResponsesLeaveInRequestOrder) {
    StartServer();
    const std::string gate1 = Gate("1");
    const std::string gate2 = Gate("2");
    const std::string gate3 = Gate("3");
    OpenGate(gate3);
    HttpTestClient client(port_);
    ASSERT_TRUE(client.Send(Post("/web", Document("1", "gate", gate1)) +
                            Post("/web", Document("2", "gate", gate2)) +
                            Post("/web", Document("3", "gate", gate3))));
    // The runtime finishes them in the order 3, 2, 1.
    ASSERT_TRUE(WaitForLog(0, "gate 3"));
    ASSERT_TRUE(WaitForLog(0, "wait 2"));
    OpenGate(gate2);
    ASSERT_TRUE(WaitForLog(0, "gate 2"));
    ASSERT_TRUE(WaitForLog(0, "wait 1"));
    OpenGate(gate1);
    // Nothing was read from the client until here. Response 3 was finished first, so the session
    // has to keep it back until 1 and 2 have gone out.
    for (const char* token : {"1", "2", "3"}) {
        HttpReply reply;
        ASSERT_TRUE(client.Read(reply));
        EXPECT_EQ(Token(reply), token);
    }
    // Proves that the runtime really finished in reverse; otherwise the reads above could succeed
    // without any reordering.
    const std::vector<long> finished = LinePositions(Log(), {"gate 3", "gate 2", "gate 1"});
    EXPECT_TRUE(std::is_sorted(finished.begin(), finished.end())) << testing::PrintToString(finished);
}

// The first eight requests share one closed gate and the ninth has an open one, so nothing in the
// runtime holds the ninth back: only the session's limit of eight owed responses can.
TEST_F(HttpSessions, NinthPipelinedRequestIsReadAfterTheFirstResponse) {
    StartServer();
    const std::string held = Gate("held");
    const std::string open = Gate("open");
    OpenGate(open);
    std::string requests;
    for (int i = 1; i <= 8; ++i)
        requests += Post("/web", Document(std::to_string(i), "gate", held));
    requests += Post("/web", Document("9", "gate", open));
    HttpTestClient client(port_);
    ASSERT_TRUE(client.Send(requests));
    // All eight must be waiting before the ninth is looked for; a check made earlier could miss it
    // merely because the server had not got that far.
    for (int i = 1; i <= 8; ++i)
        ASSERT_TRUE(WaitForLog(0, "wait " + std::to_string(i))) << i;
    EXPECT_TRUE(LinePositions(Log(), {"wait 9"}) == std::vector<long>{-1})
        << "eight responses are owed: the ninth request is not read";
    OpenGate(held);
    for (int i = 1; i <= 9; ++i) {
        HttpReply reply;
        ASSERT_TRUE(client.Read(reply)) << i;
        EXPECT_EQ(Token(reply), std::to_string(i));
    }
    // The ninth reached the runtime only after one of the first eight was
    // let through (its own gate was open all along).
    const std::vector<std::string> log = Log();
    const long ninth = LinePositions(log, {"gate 9"})[0];
    // Looks for the earliest of the eight finishes. With positions 12, 9 and 15 first becomes 12,
    // then 9, and stays 9. A -1 for a missing line is replaced by the next value, because first <
    // 0 accepts anything.
    long first = -1;
    for (int i = 1; i <= 8; ++i) {
        const long at = LinePositions(log, {"gate " + std::to_string(i)})[0];
        if (first < 0 || (at >= 0 && at < first))
            first = at;
    }
    EXPECT_GT(ninth, first);
}

TEST_F(HttpSessions, ReadErrorsAreLoggedOnceAndAnswerNothing) {
    StartServer();
    struct Case {
        const char* what;
        std::string request;
        http::error error;
    };
    // Each row is just past a limit or breaks the syntax. The 8200 letters alone exceed 8192
    // bytes. 16 MiB is 16 * 1024 * 1024 = 16777216, so 16777217 is one too many, and the declared
    // length is enough to be refused: no body byte is sent.
    const Case cases[] = {
        {"a header over 8192 bytes",
         "POST /web HTTP/1.1\r\nX-Long: " + std::string(8200, 'a') + "\r\n\r\n",
         http::error::header_limit},
        {"a body over 16 MiB", "POST /web HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n",
         http::error::body_limit},
        {"a malformed length", "POST /web HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
         http::error::bad_content_length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t errors_before = Errors().size();
        HttpTestClient client(port_);
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_TRUE(client.WaitClosed()) << "no response, the connection ends";
        const std::string line =
            SessionFailure("read request", client.LocalPort(), make_error_code(c.error));
        ASSERT_TRUE(WaitForError(line));
        const std::vector<std::string> errors = Errors();
        EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<long>(errors_before),
                                           errors.end()),
                  std::vector<std::string>{line});
    }
}

// The number of the test process's sockets on the port that the peer closed
// but the server has not closed yet.
int ServerSocketsLeftOpen(std::uint16_t port) {
    // The kernel's table of IPv4 TCP sockets has one line per socket, with addresses and state in
    // hexadecimal. The count needs no help from the server, so it sees a socket that the server
    // did not close.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the column names
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state;
        fields >> slot >> local_address >> remote_address >> state;
        // Matching the local address picks the server's end, since the client's end has this port
        // in the remote column.
        if (local_address.ends_with(local) && state == "08") // CLOSE_WAIT
            ++count;
    }
    return count;
}

TEST_F(HttpSessions, AClientThatClosesAtOnceIsClosedAtOnce) {
    StartServer();
    {
        // The inner block ends the client's life, so its socket is closed before the counting
        // starts. No byte was sent: the server meets the end while it still waits for the first
        // one.
        HttpTestClient client(port_);
        ASSERT_TRUE(client.Connected());
    }
    // Well within the 15-second time limit.
    EXPECT_TRUE(WaitUntil([&] { return ServerSocketsLeftOpen(port_) == 0; }, 10000));
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

TEST_F(HttpSessions, RequestsAnsweredBeforeAReadErrorAreStillWritten) {
    StartServer();
    const std::string gate = Gate("g");
    HttpTestClient client(port_);
    ASSERT_TRUE(client.Send(Post("/web", Document("first", "gate", gate)) +
                            "POST /web HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"));
    // The error is awaited while the first request still sits at its gate, so the read has failed
    // before the first response exists. Opening the gate earlier would leave that order to chance.
    ASSERT_TRUE(WaitForError(SessionFailure("read request", client.LocalPort(),
                                            make_error_code(http::error::bad_content_length))));
    OpenGate(gate);
    HttpReply reply;
    ASSERT_TRUE(client.Read(reply));
    EXPECT_EQ(Token(reply), "first");
    EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HttpSessions, PlainAndTlsOnOnePort) {
    TestServerFiles files;
    ASSERT_TRUE(MakeTestServerFiles(dir_.string(), "pass", files));
    const std::string ini =
        WriteIni("[Server]\r\nCertFile=" + files.leaf.cert + "\r\nKeyFile=" + files.leaf.key +
                 "\r\nParamFile=" + files.dh + "\r\n");
    const std::shared_ptr<boost::asio::ssl::context> tls = create_tls_context(ini);
    ASSERT_TRUE(tls);
    StartServer(tls.get());
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // curl finds the whole document in it.
    std::ofstream(dir_ / "req.xml") << Document("tls");

    // Two requests on one kept-alive TLS connection, and plain HTTP between.
    const std::string url = "https://localhost:" + std::to_string(port_) + "/web";
    std::string body = "@";
    body += (dir_ / "req.xml").string();
    std::string out;
    // --next starts a fresh set of options, so the CA file and the data are named again for the
    // second transfer. Both run in one curl process, which lets it reuse the connection.
    EXPECT_EQ(RunProgram({"/usr/bin/curl", "-sS", "--cacert", files.ca.cert, "--data-binary", body,
                          url, "--next", "--cacert", files.ca.cert, "--data-binary", body, url},
                         &out),
              0)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '<'), 2) << out;
    EXPECT_NE(out.find("token=\"tls\""), std::string::npos) << out;

    HttpTestClient client(port_);
    HttpReply reply;
    ASSERT_TRUE(client.Exchange(Post("/web", Document("plain")), reply));
    EXPECT_EQ(Token(reply), "plain");
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

} // namespace
