/*
 * Checks what becomes of a mail file on its way from the Outbox to the folder it ends in. The
 * reader that feeds libcurl, the mapping of a transfer's result to a status and the move between
 * folders are first called directly. The later tests send whole files to local SMTP servers:
 * Configure comes first, Drop puts the file in place, Send handles it, and Where, RowsSet and
 * Errors give the folder, the status row and the error lines to compare. Certificates are made
 * once for the suite, while the environment variables naming the trusted CA are set and removed
 * around each test.
 */
#include "daemon_core.h"
#include "daemon_database.h"
#include "mail_compose.h"
#include "mail_sender.h"
#include "mail_submit.h"
#include "support/capture_server.h"
#include "support/mail_check.h"
#include "support/mail_outbox_env.h"
#include "support/smtp_test_server.h"
#include "support/test_certificates.h"

#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <memory>
#include <thread>

// The tables and server options name only the fields each case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

// A mail file to these recipients (the text of a TO command).
std::string MailTo(const std::string& to, const std::string& extra = "") {
    // The extra text goes between the SUBJECT command and the body, so a caller can pass a further
    // command such as ATTACH. The body has a lone dot and a line starting with a dot, both of
    // which have a special meaning in SMTP data.
    return "@@EMAIL@@\r\n@@FROM Jo Doe <jo@x.example>@@\r\n@@TO " + to +
           "@@\r\n@@SUBJECT Hello@@\r\n" + extra + "Dear customer,\r\n.\r\n.hidden\r\nBye\r\n";
}

// The error line of a failed transfer.
std::string SendingFailed(const std::string& path, int result, int reply) {
    // The wording comes from curl_easy_strerror, so the expected line follows the libcurl in use.
    // CURLE_SEND_ERROR with reply 550 gives "failed with error 55: ", then libcurl's text, then "
    // (550)".
    return "QZMail: Sending of file " + path + " failed with error " + std::to_string(result) +
           ": " + curl_easy_strerror(static_cast<CURLcode>(result)) + " (" + std::to_string(reply) +
           ")";
}

// Keeps the order of the lines. rfind with position 0 can only match at the very start, so a line
// that merely contains the text further on is left out.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& start) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0)
            out.push_back(line);
    return out;
}

// The first line is 28 characters plus CR LF, 30 bytes in all. With room for 10 it comes as 10, 10
// and 8 + 2, so the line end just fits the third piece. "next" then comes alone although 4 more
// bytes would fit, because a piece does not run past a line end.
TEST(ReadMailText, GivesOneLineAPieceCutToTheRoom) {
    const std::string line(28, 'x');
    const std::string message = line + "\r\nnext\r\nend";
    MailUpload upload{message, 0};
    char buffer[64];
    std::vector<std::string> pieces;
    // A return of 0 is how a libcurl read callback reports the end of the data, so the loop drains
    // the message just as a transfer would.
    for (std::size_t n; (n = read_mail_text(buffer, 1, 10, &upload)) > 0;)
        pieces.emplace_back(buffer, n);
    EXPECT_THAT(pieces, ElementsAre(line.substr(0, 10), line.substr(10, 10),
                                    line.substr(20) + "\r\n", "next\r\n", "end"));

    // Room counts as size times count, also when that product does not fit.
    upload.position = 0;
    EXPECT_EQ(read_mail_text(buffer, 5, 3, &upload), 15u);
    // 15 of the 30 bytes are already read, so 15 remain. The room claimed here is far larger than
    // the 64-byte buffer; the call stays within it because the reader stops at the end of the
    // line.
    EXPECT_EQ(read_mail_text(buffer, 2, SIZE_MAX, &upload), 15u); // the rest of the line

    // Nothing to read into, or from.
    upload.position = 0;
    EXPECT_EQ(read_mail_text(nullptr, 1, 10, &upload), 0u);
    EXPECT_EQ(read_mail_text(buffer, 0, 10, &upload), 0u);
    EXPECT_EQ(read_mail_text(buffer, 1, 0, &upload), 0u);
    EXPECT_EQ(read_mail_text(buffer, 1, 10, nullptr), 0u);
    // The calls that returned 0 must not have moved the position, or text would be lost from the
    // next read.
    EXPECT_EQ(upload.position, 0u);
}

// The reply alone does not decide. 554 refuses the mail after CURLE_WEIRD_SERVER_REPLY but leaves
// it for a later try after CURLE_SEND_ERROR, where 550 refuses it. A denied login is a failure for
// now despite its 535, and a failed switch to TLS refuses the mail despite its 250.
TEST(MailTransferStatus, FailedForNowOrRefused) {
    struct Case {
        CURLcode result;
        long reply;
        int status;
    };
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, 0, kMailFailedForNow},
        {CURLE_OPERATION_TIMEDOUT, 0, kMailFailedForNow},
        {CURLE_LOGIN_DENIED, 535, kMailFailedForNow},
        {CURLE_SEND_ERROR, 550, kMailRefused},
        {CURLE_RECV_ERROR, 553, kMailRefused},
        {CURLE_SEND_ERROR, 451, kMailFailedForNow},
        {CURLE_SEND_ERROR, 0, kMailFailedForNow},
        {CURLE_SEND_ERROR, 554, kMailFailedForNow},
        // After the data: 4xx asks for a later try, 5xx refuses.
        {CURLE_WEIRD_SERVER_REPLY, 451, kMailFailedForNow},
        {CURLE_WEIRD_SERVER_REPLY, 554, kMailRefused},
        // Only a stop of the daemon aborts a transfer.
        {CURLE_ABORTED_BY_CALLBACK, 0, kMailFailedForNow},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, kMailRefused},
        {CURLE_URL_MALFORMAT, 0, kMailRefused},
        {CURLE_USE_SSL_FAILED, 250, kMailRefused},
        {CURLE_PEER_FAILED_VERIFICATION, 0, kMailRefused},
        {CURLE_SSL_INVALIDCERTSTATUS, 0, kMailFailedForNow},
    };
    // The result and reply are printed on failure because the cases have no names to tell them
    // apart.
    for (const Case& c : cases)
        EXPECT_EQ(mail_transfer_status(c.result, c.reply), c.status) << c.result << " " << c.reply;
}

using MailMoveTest = MailOutboxTest;

// The number goes before the last extension only: "z.txt.EML" becomes "z.txt (1).EML", and a name
// without an extension gets it at the end. Numbers already in use are passed over, so with "x.EML"
// and "x (1).EML" taken the file becomes "x (2).EML".
TEST_F(MailMoveTest, TakenNamesGetTheNextNumber) {
    Configure("smtp://127.0.0.1:1");
    struct Case {
        std::string name;
        std::vector<std::string> taken; // already in Sent
        std::string moved_as;
    };
    const Case cases[] = {
        {"x.EML", {}, "x.EML"},
        {"x.EML", {"x.EML", "x (1).EML"}, "x (2).EML"},
        {"y", {"y"}, "y (1)"},
        {"z.txt.EML", {"z.txt.EML"}, "z.txt (1).EML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent is emptied for each case, so that only the names listed in its own row are taken.
        fs::remove_all(base_ + "/Sent");
        fs::create_directory(base_ + "/Sent");
        for (const std::string& taken : c.taken)
            std::ofstream(base_ + "/Sent/" + taken) << "old";
        Drop(c.name, "new");
        EXPECT_TRUE(move_mail_file(g_mail_sent, c.name, MailMoveGiveUp::Delete));
        EXPECT_FALSE(fs::exists(base_ + "/Outbox/" + c.name));
        // The files already in Sent hold "old", so reading "new" shows that the mail arrived under
        // this name and did not merely meet an existing file.
        std::ifstream in(base_ + "/Sent/" + c.moved_as);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    }
    // A taken name leads straight to the next number. It is no failure, so it costs no pause and
    // logs no error.
    EXPECT_THAT(sleeps_, IsEmpty());
    EXPECT_THAT(Errors(), IsEmpty());
}

// A move that cannot be made: a missing folder fails the plain name at once
// (one pause), a numbered name that keeps failing is tried ten times. Then a
// sent mail is deleted, a refused one stays.
TEST_F(MailMoveTest, MoveThatKeepsFailingIsGivenUp) {
    Configure("smtp://127.0.0.1:1");
    // Sent holds the long name, so the next try is numbered: a name too long
    // for the file system.
    const std::string long_name = std::string(251, 'n') + ".EML";
    // The name is 251 + 4 = 255 characters, the longest that common Linux file systems accept.
    // Adding " (1)" makes it 259, so the numbered move cannot succeed however often it is tried.
    std::ofstream(base_ + "/Sent/" + long_name) << "old";
    const std::string missing = base_ + "\\Missing\\";
    struct Case {
        std::string folder;
        std::string name;
        MailMoveGiveUp give_up;
        std::string target;
        int error;
        std::vector<std::uint32_t> sleeps;
        std::string left;
    };
    // The pause before giving up grows by 75 with each failed try: the first is 75, the tenth 10 *
    // 75 = 750.
    const std::vector<std::uint32_t> ten = {75, 150, 225, 300, 375, 450, 525, 600, 675, 750};
    const Case cases[] = {
        {missing, "m.EML", MailMoveGiveUp::Delete, missing + "m.EML", 3, {75}, "gone"},
        {missing, "m.EML", MailMoveGiveUp::Keep, missing + "m.EML", 3, {75}, "Outbox"},
        {g_mail_sent, long_name, MailMoveGiveUp::Delete,
         g_mail_sent + std::string(251, 'n') + " (1).EML", 206, ten, "gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Both lists grow with each move, so without clearing them a case would also see the
        // pauses and errors of the one before.
        sleeps_.clear();
        events_.clear();
        Drop(c.name, "mail");
        EXPECT_FALSE(move_mail_file(c.folder, c.name, c.give_up));
        EXPECT_EQ(sleeps_, c.sleeps);
        // Just one error is logged, after the last try. For the long name it still names " (1)"
        // after ten failures, so the number goes up only for a taken name and not for a failed
        // move.
        EXPECT_THAT(Errors(),
                    ElementsAre("QZMail: Could not move file " + g_mail_outbox + c.name + " to " +
                                c.target + " with error " + std::to_string(c.error)));
        EXPECT_EQ(fs::exists(base_ + "/Outbox/" + c.name), c.left == "Outbox");
    }
}

// The servers of the outcome tests: plain with a login, STARTTLS required,
// SMTPS, and STARTTLS with certificates that fail verification.
class MailSubmitTest : public MailOutboxTest {
protected:
    // Each bad certificate fails one check only: "untrusted" has the right names but comes from a
    // CA that is not trusted, and "wrong" comes from the trusted CA but names another host. This
    // lets the VerifyCert and VerifyHost cases be told apart.
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        const std::string dir = folder_->path();
        ca_ = MakeTestCa(dir, "test-ca");
        const TestCertificate other_ca = MakeTestCa(dir, "other-ca");
        leaf_ = MakeTestLeaf(dir, "leaf", ca_, "DNS:localhost,IP:127.0.0.1");
        untrusted_ = MakeTestLeaf(dir, "untrusted", other_ca, "DNS:localhost,IP:127.0.0.1");
        wrong_name_ = MakeTestLeaf(dir, "wrong", ca_, "DNS:wrong.test");
        // An empty folder for SSL_CERT_DIR, so that the system's own CA certificates are not found
        // there.
        fs::create_directory(dir + "/empty");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        MailOutboxTest::SetUp();
        // Ends the test here if there is no leaf certificate, since the TLS servers could not work
        // and would give misleading results.
        ASSERT_FALSE(leaf_.cert.empty());
        // Only the test's CA is trusted.
        ::setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
        ::setenv("SSL_CERT_DIR", (folder_->path() + "/empty").c_str(), 1);
    }
    // The variables belong to the whole process, so they would otherwise change which CAs later
    // tests trust.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        MailOutboxTest::TearDown();
    }

    // Static because googletest makes a new fixture object for each test, while the folder and its
    // certificates have to last for all of them.
    static TempFolder* folder_;
    static TestCertificate ca_, leaf_, untrusted_, wrong_name_;
};
TempFolder* MailSubmitTest::folder_ = nullptr;
TestCertificate MailSubmitTest::ca_, MailSubmitTest::leaf_, MailSubmitTest::untrusted_,
    MailSubmitTest::wrong_name_;

// Sends one mail for each case and checks five things together: the folder it ends in, the status
// row, the transfer's error line, whether the plain server was contacted, and whether exactly one
// mail was accepted.
TEST_F(MailSubmitTest, OutcomeOfEachTransfer) {
    SmtpTestServer plain({.login = "jo:secret"});
    SmtpTestServer starttls({.cert = leaf_.cert, .key = leaf_.key, .starttls = true});
    SmtpTestServer smtps({.cert = leaf_.cert, .key = leaf_.key, .smtps = true});
    SmtpTestServer untrusted({.cert = untrusted_.cert, .key = untrusted_.key, .starttls = true});
    SmtpTestServer wrong_name({.cert = wrong_name_.cert, .key = wrong_name_.key, .starttls = true});
    ClosedPort closed;
    const std::string login = "User=jo:secret\n";
    const std::string tls = "StartTLS=Y\n";
    struct Case {
        std::string what;
        std::string url;
        std::string settings;
        std::string text;
        std::string place;         // where the mail file ends
        std::string row;           // the status row set
        // 0 also stands for a mail refused before any transfer, as with a missing attachment: it
        // ends in Unsent, yet no transfer error is expected.
        int result = 0;            // libcurl's result of a failed transfer
        // The last reply can be a good one even when the transfer failed. A certificate is checked
        // only after the server has answered STARTTLS with 220, so those failures carry 220; where
        // STARTTLS is not offered, the last reply is the 250 to the greeting.
        int reply = 0;             // and the last reply
        bool reaches_plain = true; // whether the plain server is connected
    };
    const std::string ok = MailTo("a@b.example");
    const std::vector<Case> cases = {
        {"accepted", plain.Url(), login, ok, "Sent", "Sent"},
        {"recipient refused for good", plain.Url(), login, MailTo("refuse-550@b.example"), "Unsent",
         "Unsent", CURLE_SEND_ERROR, 550},
        {"recipient refused for now", plain.Url(), login, MailTo("refuse-451@b.example"), "Outbox",
         "Failed", CURLE_SEND_ERROR, 451},
        {"data refused for now", plain.Url(), login, MailTo("data-451@b.example"), "Outbox",
         "Failed", CURLE_WEIRD_SERVER_REPLY, 451},
        {"data refused for good", plain.Url(), login, MailTo("data-554@b.example"), "Unsent",
         "Unsent", CURLE_WEIRD_SERVER_REPLY, 554},
        {"wrong password", plain.Url(), "User=jo:wrong\n", ok, "Outbox", "Failed",
         CURLE_LOGIN_DENIED, 535},
        {"no login where one is required", plain.Url(), "", ok, "Outbox", "Failed",
         CURLE_SEND_ERROR, 530},
        {"STARTTLS required by us, not offered", plain.Url(), login + tls, ok, "Unsent", "Unsent",
         CURLE_USE_SSL_FAILED, 250},
        {"closed port", "smtp://127.0.0.1:" + std::to_string(closed.port()), "", ok, "Outbox",
         "Failed", CURLE_COULDNT_CONNECT, 0, false},
        {"file URL", "file:///etc/passwd", "", ok, "Unsent", "Unsent", CURLE_UNSUPPORTED_PROTOCOL,
         0, false},
        {"malformed URL", "smtp://[127.0.0.1", "", ok, "Unsent", "Unsent", CURLE_URL_MALFORMAT, 0,
         false},
        {"STARTTLS, trusted", starttls.Url(), tls, ok, "Sent", "Sent", 0, 0, false},
        {"SMTPS in capitals", smtps.Url("SMTPS"), "", ok, "Sent", "Sent", 0, 0, false},
        {"untrusted, VerifyCert N", untrusted.Url(), tls + "VerifyCert=N\n", ok, "Sent", "Sent", 0,
         0, false},
        {"untrusted, VerifyCert Y", untrusted.Url(), tls, ok, "Unsent", "Unsent",
         CURLE_PEER_FAILED_VERIFICATION, 220, false},
        {"other host name, VerifyHost N", wrong_name.Url(), tls + "VerifyHost=N\n", ok, "Sent",
         "Sent", 0, 0, false},
        {"other host name, VerifyHost Y", wrong_name.Url(), tls, ok, "Unsent", "Unsent",
         CURLE_PEER_FAILED_VERIFICATION, 220, false},
        // Refused before any connection.
        {"CR LF in an address", plain.Url(), login, MailTo("Bob\r\nBcc: x <bob@x.example>"),
         "Unsent", "Unsent", 0, 0, false},
        {"missing attachment", plain.Url(), login, MailTo("a@b.example", "@@ATTACH gone.pdf@@"),
         "Unsent", "Unsent", 0, 0, false},
        {"not a mail file", plain.Url(), login, "@@TO a@b.example@@Hello", "Unsent", "Unsent", 0, 0,
         false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(c.url, c.settings);
        // Zeroes the values that earlier cases set, so that the row found after Send belongs to
        // this case.
        Exec("UPDATE dx_config SET \"value\" = 0;");
        // The servers serve all the cases and their counts only add up, so each case compares the
        // counts before and after its own Send.
        const std::size_t connections = plain.Connections();
        const std::size_t accepted = plain.Mails().size() + starttls.Mails().size() +
                                     smtps.Mails().size() + untrusted.Mails().size() +
                                     wrong_name.Mails().size();
        // Each case gets its own name. A name still present in Sent or Unsent would make the move
        // pick a numbered one, and Where would then look for the wrong file.
        const std::string name = "M" + std::to_string(++number) + ".EML";
        Drop(name, c.text);
        Send(name);
        EXPECT_EQ(Where(name), c.place);
        EXPECT_THAT(RowsSet(), ElementsAre(c.row));
        // Only the line about the transfer itself is compared; other errors logged for the same
        // mail do not matter here.
        const std::vector<std::string> failed =
            Starting(Errors(), "QZMail: Sending of file " + g_mail_outbox + name);
        if (c.result == 0)
            EXPECT_THAT(failed, IsEmpty());
        else
            EXPECT_THAT(failed,
                        ElementsAre(SendingFailed(g_mail_outbox + name, c.result, c.reply)));
        EXPECT_EQ(plain.Connections() > connections, c.reaches_plain);
        const std::size_t accepted_now = plain.Mails().size() + starttls.Mails().size() +
                                         smtps.Mails().size() + untrusted.Mails().size() +
                                         wrong_name.Mails().size();
        // The sum covers all five servers, so a mail accepted twice, accepted by the wrong server,
        // or accepted and yet not filed as Sent would show.
        EXPECT_EQ(accepted_now - accepted, c.place == "Sent" ? 1u : 0u);
    }
}

// The envelope holds the first sender and every recipient without display
// names (group members, then copies); the message arrives whole; bare-name
// attachments go where the mail goes, attachments named by path stay.
TEST_F(MailSubmitTest, AcceptedMailMovesWithItsBareNameAttachments) {
    SmtpTestServer server;
    Configure(server.Url());
    const std::string kept = (dir_ / "kept.bin").string();
    std::ofstream(kept, std::ios::binary) << "kept bytes";
    Drop("note.txt", "note bytes");
    const std::string text = "@@EMAIL@@@@FROM Jo Doe <jo@x.example>, other@x.example@@"
                             "@@TO Team: t1@b.example, Tom <t2@b.example>;@@@@CC Carl "
                             "<c@b.example>@@@@SUBJECT Files@@@@ATTACH note.txt@@@@ATTACH " +
                             kept + "@@Dear customer,\r\n.\r\n.hidden\r\n";
    Drop("A.EML", text);
    Send("A.EML");

    const std::vector<ReceivedMail> mails = server.WaitForMails(1);
    // Must stop the test when no mail came, as the lines below read mails[0].
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].from, "jo@x.example");
    EXPECT_THAT(mails[0].recipients, ElementsAre("t1@b.example", "t2@b.example", "c@b.example"));
    // In SMTP a lone dot ends the data, and a leading dot is doubled by the sender and removed by
    // the receiver. The size and hash of the received text show that neither line was cut or
    // changed on the way.
    const std::string body = "Dear customer,\r\n.\r\n.hidden\r\n";
    const std::string view = PythonMailViews(dir_, {mails[0].message})[0];
    EXPECT_THAT(view, testing::HasSubstr("line-ends crlf\ndefects 0\n"));
    // The sizes and hashes are those of the decoded parts: "note bytes" counts as 10 bytes,
    // although its base64 form takes 16 characters. The parts come in the order text first, then
    // attachments as listed in the mail.
    EXPECT_THAT(view, testing::EndsWith(
                          "multipart/mixed\n"
                          "  text/plain charset=iso-8859-1 cte=quoted-printable bytes=" +
                          std::to_string(body.size()) + " sha1=" + Sha1Hex(body) +
                          "\n"
                          "  application/octet-stream cte=base64 name=note.txt filename=note.txt "
                          "disposition=attachment bytes=10 sha1=" +
                          Sha1Hex("note bytes") +
                          "\n"
                          "  application/octet-stream cte=base64 name=kept.bin filename=kept.bin "
                          "disposition=attachment bytes=10 sha1=" +
                          Sha1Hex("kept bytes") + "\n"));
    EXPECT_EQ(Where("A.EML"), "Sent");
    EXPECT_EQ(Where("note.txt"), "Sent");
    EXPECT_TRUE(fs::exists(kept));
    // The list is exact and in order, so any further logged line, such as an error, fails the
    // test.
    EXPECT_THAT(Logged(), ElementsAre("QZMail: Processing file " + g_mail_outbox + "A.EML",
                                      "QZMail: Attaching " + g_mail_outbox + "note.txt",
                                      "QZMail: Attaching " + kept));
}

// Where a mail and its bare-name attachment end by outcome, also when the
// target folder is missing: a sent mail is deleted rather than sent again, a
// refused one stays.
TEST_F(MailSubmitTest, MovesByOutcome) {
    SmtpTestServer server;
    struct Case {
        std::string to;
        std::string missing_folder;
        std::string place;
        // When Sent is missing, the mail and its attachment each fail once and are deleted, giving
        // two pauses. When Unsent is missing there is only one: the refused mail stays in the
        // Outbox, and no move of its attachment is tried.
        std::vector<std::uint32_t> sleeps;
    };
    const Case cases[] = {
        {"a@b.example", "", "Sent", {}},
        {"refuse-550@b.example", "", "Unsent", {}},
        {"a@b.example", "Sent", "gone", {75, 75}},
        {"refuse-550@b.example", "Unsent", "Outbox", {75}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to + " " + c.missing_folder);
        Configure(server.Url());
        if (!c.missing_folder.empty())
            fs::remove_all(base_ + "/" + c.missing_folder);
        sleeps_.clear();
        const std::string name = "N" + std::to_string(++number);
        Drop(name + ".EML", MailTo(c.to, "@@ATTACH " + name + ".pdf@@"));
        Drop(name + ".pdf", "attached");
        Send(name + ".EML");
        EXPECT_EQ(Where(name + ".EML"), c.place);
        // The attachment has to share the fate of its mail; a mail kept in the Outbox without its
        // attachment could not be sent later.
        EXPECT_EQ(Where(name + ".pdf"), c.place);
        EXPECT_EQ(sleeps_, c.sleeps);
    }
}

// A stop of the daemon ends a transfer whose server never answers the end of
// the data; the mail stays for a later try.
TEST_F(MailSubmitTest, StopDuringAStalledTransferKeepsTheMail) {
    SmtpTestServer server;
    Configure(server.Url());
    Drop("W.EML", MailTo("stall@b.example"));
    // Written by the sending thread and read by this one, hence atomic.
    std::atomic<bool> returned{false};
    // Send returns only when the transfer ends, so it runs on its own thread while this one waits
    // for the stall and asks for the stop.
    std::thread sender([&] {
        Send("W.EML");
        returned = true;
    });
    // The stop must come after the server has stalled, or it might not meet a running transfer.
    // The outcome is kept and asserted only after the join: leaving the test with the thread still
    // joinable would end the whole program.
    const bool stalled = WaitUntil([&] { return server.Stalls() == 1; }, 10000);
    g_stop_requested = true;
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 10000));
    sender.join();
    ASSERT_TRUE(stalled);
    EXPECT_EQ(Where("W.EML"), "Outbox");
    EXPECT_THAT(RowsSet(), ElementsAre("Failed"));
    // 354 is the server's go-ahead for the data and so the last reply before the stall.
    EXPECT_THAT(
        Starting(Errors(), "QZMail: Sending"),
        ElementsAre(SendingFailed(g_mail_outbox + "W.EML", CURLE_ABORTED_BY_CALLBACK, 354)));
}

// A sender stopped since the scan began leaves the mail alone.
TEST_F(MailSubmitTest, StoppedSenderLeavesTheMail) {
    SmtpTestServer server;
    Configure(server.Url());
    // Has to follow Configure, after which the other tests can send without any further step. The
    // events are then cleared, so that what is logged can only come from the drop and the Send
    // below.
    set_mail_active(false);
    events_.clear();
    Drop("S.EML", MailTo("a@b.example"));
    Send("S.EML");
    EXPECT_EQ(Where("S.EML"), "Outbox");
    EXPECT_THAT(Logged(), IsEmpty());
    // No connection and no "Processing file" line: the mail is left before any work on it begins.
    EXPECT_EQ(server.Connections(), 0u);
}

} // namespace
