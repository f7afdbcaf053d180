// What the HTTP sessions decide without a connection: the source of a peer's
// requests, the head of a response, and the fuzz target over request reading
// and routing, whose seeds are replayed here.
#include "http_session.h"

#include "../../../fuzz/http_request_fuzz_entry.h"

#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;

TEST(HttpRequestSource, LocalAddresses) {
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},        {"127.255.0.9", true},      {"::1", true},
        {"10.0.0.1", true},         {"10.255.255.255", true},   {"9.255.255.255", false},
        {"11.0.0.0", false},        {"172.16.0.0", true},       {"172.31.255.255", true},
        {"172.15.255.255", false},  {"172.32.0.1", false},      {"192.168.0.0", true},
        {"192.168.1.10", true},     {"192.169.0.1", false},     {"192.167.255.255", false},
        {"8.8.8.8", false},         {"fd00::", true},           {"fdff:ffff::1", true},
        {"fc00::1", false},         {"fe80::1", false},         {"2001:db8::1", false},
        {"::ffff:192.168.1.10", true}, {"::ffff:8.8.8.8", false},
        // A mapped loopback address is neither loopback nor private.
        {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_source(net::ip::make_address(c.address)), c.local ? "LOCAL" : "")
            << c.address;
}

TEST(HttpResponseHead, StatusLineAndFields) {
    WebRequest request{http::verb::post, "/web", 10};
    request.set(http::field::connection, "keep-alive");
    request.set("Ostrel-Id", "7");
    WebResponse response = prepare_web_response(request);
    response.result(http::status::bad_request);
    response.body() = "Bad request\r\n";
    response.prepare_payload();
    EXPECT_EQ(format_response_head(response),
              "HTTP/1.0 400 Bad Request\r\nServer: Dorvex/2.33.0.62179\r\n"
              "Connection: keep-alive\r\nOstrel-Id: 7\r\nContent-Length: 13\r\n\r\n");
}

// The fuzz target's seeds, and every prefix of each.
TEST(HttpRequestFuzzCorpus, SeedsReplay) {
    EXPECT_GE(ReplayFuzzCorpus("http_request", merovane_fuzz::RunHttpRequestInput), 10);
}

} // namespace
