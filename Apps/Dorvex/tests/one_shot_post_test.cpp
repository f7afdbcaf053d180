// The one-shot posts -b and -r: their documents, and the built program posting
// them to a capture server that stands where the running daemon would be.
#include "one_shot_post.h"

#include "support/capture_server.h"
#include "support/dorvex_copy.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The text stops before the '>' of the request tag, so an expected document can go on with a
// priority attribute or close the tag at once.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
                     "<request xmlns=\"urn:skarvel\" version=\"1.3\" discard-response=\"Y\"";

TEST(OneShotPost, SingleRequestDocument) {
    struct Case {
        const char* name;
        // A null priority leaves the attribute out, while an empty string still writes
        // priority="".
        const char* priority;
        std::string document;
    };
    // Both strings lose a leading blank and are escaped: " lead" gives the element lead, and a&b
    // becomes a&amp;b in the start and the end tag alike.
    const Case cases[] = {
        {"update-check", nullptr,
         std::string(kHead) + "><update-check><dummy/></update-check></request>\r\n"},
        {"x", "below-normal",
         std::string(kHead) + " priority=\"below-normal\"><x><dummy/></x></request>\r\n"},
        {"a&b", nullptr, std::string(kHead) + "><a&amp;b><dummy/></a&amp;b></request>\r\n"},
        {" lead", " normal",
         std::string(kHead) + " priority=\"normal\"><lead><dummy/></lead></request>\r\n"},
        // A quote cannot end the attribute and add another.
        {"x", "n\" discard-response=\"N",
         std::string(kHead) +
             " priority=\"n&quot; discard-response=&quot;N\"><x><dummy/></x></request>\r\n"},
        {"x", "<&'>",
         std::string(kHead) + " priority=\"&lt;&amp;&apos;&gt;\"><x><dummy/></x></request>\r\n"},
        {"x", "", std::string(kHead) + " priority=\"\"><x><dummy/></x></request>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(single_request_document(c.name, c.priority), c.document);
    }
}

// The built program against a capture server on the [Server] Port.
class OneShotProgram : public DorvexCopy {
protected:
    // The server is a member, so its port is known before the ini file is written. Port 0 stops
    // the set-up, as the program would have nothing to post to.
    void SetUp() override {
        DorvexCopy::SetUp();
        ASSERT_NE(server_.port(), 0);
        WriteIni("[Server]\r\nPort=" + std::to_string(server_.port()) + "\r\nUpdatePort=47294\r\n");
    }
    CaptureServer server_;
};

TEST_F(OneShotProgram, PostsTheRequestOrTheCommand) {
    struct Case {
        std::vector<std::string> args;
        std::string target;
        std::string body;
    };
    // The -c number goes into the query only when it is not 0: 3 gives /raw?qzco=3, while 0 or no
    // -c gives plain /raw. With -r the -m priority does not reach the document.
    const Case cases[] = {
        {{"-b", "update-check", "-c", "3"},
         "/raw?qzco=3",
         std::string(kHead) + "><update-check><dummy/></update-check></request>\r\n"},
        {{"-b", "update-check", "-c", "0"},
         "/raw",
         std::string(kHead) + "><update-check><dummy/></update-check></request>\r\n"},
        {{"-b", "x", "-m", "below-normal"},
         "/raw",
         std::string(kHead) + " priority=\"below-normal\"><x><dummy/></x></request>\r\n"},
        {{"-b", "a&b", "-c", "12"},
         "/raw?qzco=12",
         std::string(kHead) + "><a&amp;b><dummy/></a&amp;b></request>\r\n"},
        {{"-r", "MENU1", "-m", "below-normal"},
         "/raw",
         std::string(kHead) + "><cmd>MENU1</cmd></request>\r\n"},
    };
    // One server serves all the cases and its list of requests keeps growing. The first case waits
    // for 1 request and reads index 0, the second waits for 2 and reads index 1; a case that posts
    // twice fails the size check.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string out;
        EXPECT_EQ(Run(c.args, &out), 0);
        // The exit code is 0 even when the connection fails, so the output has to be searched too.
        EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
        const auto requests = server_.WaitForRequests(seen + 1);
        ASSERT_EQ(requests.size(), seen + 1);
        const CapturedRequest& r = requests[seen++];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        const std::string port = std::to_string(server_.port());
        // The whole list is compared, so an added, missing or reordered header fails.
        EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Host", "localhost:" + port},
                                 {"User-Agent", "Dorvex/2.33.0.62179"},
                                 {"Content-Type", "application/xml; charset=ISO-8859-1"},
                                 {"Connection", "close"},
                                 {"Content-Length", std::to_string(c.body.size())},
                             }));
    }
}

TEST_F(OneShotProgram, DaemonNotRunningIsLoggedAndTheProgramEnds) {
    ClosedPort closed;
    // Replaces the port written by SetUp with one that nobody listens on.
    WriteIni("[Server]\r\nPort=" + std::to_string(closed.port()) + "\r\nUpdatePort=47294\r\n");
    std::string out;
    EXPECT_EQ(Run({"-b", "update-check", "-c", "3"}, &out), 0);
    // The line breaks on both sides make sure the message is a line of its own.
    EXPECT_NE(out.find("\nCould not connect to the Dorvex with error 12029\n"), std::string::npos)
        << out;
    // Exactly one matching row is expected, with the same text but no line breaks.
    EXPECT_EQ(Query("SELECT message FROM dx_log WHERE message LIKE 'Could not%';"),
              std::vector<std::string>{"Could not connect to the Dorvex with error 12029"});
}

} // namespace
