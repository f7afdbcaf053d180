// Forward mode: requests go through process_daemon_request to another daemon
// (a capture server started by the test) with the installed post_to_daemon.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "daemon_post.h"
#include "event_log.h"

#include "support/capture_server.h"
#include "support/daemon_test_env.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The fixture sends requests through the daemon core in forward mode to a capture server that
// lives as long as one test. A test calls Forward with a target, then compares the returned
// status, the reply text and the recorded error events, and where it matters the requests the
// server captured. The mode, the command and the hooks are globals, so they are set before each
// test and reset after it.
class ForwardMode : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // A failed assertion here ends SetUp and skips the test body, but TearDown still runs, so
        // it must cope with hooks that were not installed.
        ASSERT_NE(server_.port(), 0);
        install_daemon_hooks();
        g_forward_mode = true;
        g_inet_timeout = 0;
    }
    void TearDown() override {
        g_daemon_hooks = {};
        g_forward_mode = false;
        g_runtime_command.clear();
        DaemonTest::TearDown();
    }

    // A target that starts with "http" is used as it stands, while a path such as "/raw?body=" is
    // put on the fixture's server. The response string is not cleared here, so a caller that
    // reuses one must clear it.
    int Forward(const std::string& target, const std::string& text, std::string& response) {
        g_runtime_command = target.rfind("http", 0) == 0 ? target : server_.Url(target);
        CDaemonCore core;
        return core.process_daemon_request(text.c_str(), response, 1, nullptr);
    }

    // Keeps only error events, in the order recorded, so events of other types do not disturb the
    // comparisons.
    std::vector<std::string> Errors() const {
        std::vector<std::string> out;
        for (const RecordedEvent& e : events_)
            if (e.type == kEventError)
                out.push_back(e.message);
        return out;
    }

    CaptureServer server_;
};

TEST_F(ForwardMode, AnswersOfTheTarget) {
    const std::string text = "<request xmlns=\"urn:skarvel\"><a>x &amp; y</a></request>";
    struct Case {
        const char* what;
        std::string target;
        int status;
        std::string response;
        std::vector<std::string> errors;
    };
    // A 2xx status hands the body on, 201 included. With 404 the status is still returned, but the
    // body "Not here" shows up neither in the response nor in the event.
    const Case cases[] = {
        {"a reply", "/raw?qzco=2&body=%3Cresponse%2F%3E", 200, "<response/>", {}},
        {"another 2xx", "/raw?status=201&body=made", 201, "made", {}},
        {"404 with its message",
         "/raw?status=404&body=Not%20here",
         404,
         "",
         {"Failed to get successful response from the Dorvex with status 404"}},
        {"10000 bytes read in pieces and joined",
         "/raw?size=10000",
         200,
         CapturePattern(10000),
         {}},
        {"an empty reply", "/raw?body=", 200, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the error of the 404 case would be counted again in the cases after it.
        events_.clear();
        std::string response;
        EXPECT_EQ(Forward(c.target, text, response), c.status);
        EXPECT_EQ(response, c.response);
        EXPECT_EQ(Errors(), c.errors);
    }
    // The request text goes as it was received, with the post's headers.
    const auto requests = server_.Requests();
    // One request per case also shows that the 404 is not tried again, and it makes index 0 the
    // first case.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const CapturedRequest& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, text);
        EXPECT_EQ(r.Header("Content-Type"), "application/xml; charset=ISO-8859-1");
        EXPECT_EQ(r.Header("Connection"), "close");
    }
    EXPECT_EQ(requests[0].target, "/raw?qzco=2&body=%3Cresponse%2F%3E");
}

// Both failures return 503, so only the number in the event tells a refused connection (12029)
// from one closed before an answer (12152).
TEST_F(ForwardMode, TargetThatCannotBeReachedGives503) {
    ClosedPort closed;
    std::string response;
    EXPECT_EQ(Forward("http://127.0.0.1:" + std::to_string(closed.port()) + "/raw", "<request/>",
                      response),
              503);
    EXPECT_EQ(response, "");
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Could not connect to the Dorvex with error 12029"});

    events_.clear();
    EXPECT_EQ(Forward("/raw?raw=", "<request/>", response), 503) << "closed without an answer";
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "Could not receive response from the Dorvex with error 12152"});
}

TEST_F(ForwardMode, LargeRequestGoesAtOnceWithoutExpect) {
    const std::string text = "<request>" + CapturePattern(2 * 1024 * 1024) + "</request>";
    std::string response;
    EXPECT_EQ(Forward("/raw?body=big", text, response), 200);
    EXPECT_EQ(response, "big");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, text);
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(text.size()));
    // An "Expect: 100-continue" would hold the body back until the server
    // answers or a second passes.
    EXPECT_EQ(requests[0].Header("Expect"), "(none)");
}

TEST_F(ForwardMode, ReplyOverTheRequestLimitIsAFailedRead) {
    std::string response;
    EXPECT_EQ(Forward("/raw?size=" + std::to_string(kMaxDaemonReply + 1), "<request/>", response),
              503);
    // The response may hold part of the reply after the failure, so its size is bounded rather
    // than expected to be zero.
    EXPECT_LE(response.size(), kMaxDaemonReply);
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "Could not receive response from the Dorvex with error 122"});

    // A reply of exactly the limit is taken whole.
    events_.clear();
    response.clear();
    EXPECT_EQ(Forward("/raw?size=" + std::to_string(kMaxDaemonReply), "<request/>", response), 200);
    EXPECT_EQ(response.size(), kMaxDaemonReply);
    EXPECT_TRUE(Errors().empty());
}

} // namespace
