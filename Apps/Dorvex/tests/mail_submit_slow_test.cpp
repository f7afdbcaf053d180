#include "mail_compose.h"
#include "mail_sender.h"
#include "mail_submit.h"
#include "support/mail_outbox_env.h"
#include "support/smtp_test_server.h"

#include <curl/curl.h>
#include <gmock/gmock.h>

namespace {

using testing::ElementsAre;

// A server that never answers the end of the data is given up once nothing
// has moved for the stall limit; the mail stays for a later try.
TEST_F(MailOutboxTest, StalledServerIsGivenUpAndTheMailStays) {
    SmtpTestServer server;
    Configure(server.Url());
    g_mail_stall_seconds = 1;
    Drop("W.EML", "@@EMAIL@@@@FROM jo@x.example@@@@TO stall@b.example@@Hello\r\n");
    Send("W.EML");
    EXPECT_TRUE(WaitUntil([&] { return server.Stalls() == 1; }, 10000));
    EXPECT_EQ(Where("W.EML"), "Outbox");
    EXPECT_THAT(RowsSet(), ElementsAre("Failed"));
    const std::string path = g_mail_outbox + "W.EML";
    EXPECT_THAT(Errors(), ElementsAre("QZMail: Sending of file " + path + " failed with error " +
                                      std::to_string(CURLE_OPERATION_TIMEDOUT) + ": " +
                                      curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + " (354)"));
}

} // namespace
