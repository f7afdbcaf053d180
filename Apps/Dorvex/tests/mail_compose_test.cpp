#include "mail_compose.h"
#include "mail_file.h"
#include "mail_sender.h"
#include "mail_stylesheet.h"
#include "platform/file.h"
#include "platform/timing.h"
#include "support/daemon_test_env.h"
#include "support/mail_check.h"

#include <fstream>
#include <gmock/gmock.h>
#include <iterator>
#include <mimetic/mimetic.h>
#include <random>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// 2024-03-05 08:09:10 UTC as a Windows file time.
constexpr std::uint64_t kFileTime = platform::file_time_from_unix(1709626150, 0);

// Quoted-printable as the encoder writes it: soft line breaks "=" CR LF,
// "=XX" for a byte, everything else (CR LF line ends too) as it is.
std::string DecodeQuotedPrintable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Text with every lone LF made CR LF, as the encoding writes line ends.
std::string ToCrLf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

class MailComposeTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        outbox_ = (dir_ / "Outbox").string() + "/";
        fs::create_directory(outbox_);
        g_mail_outbox = outbox_;
        load_mail_stylesheet();
        ASSERT_NE(g_mail_stylesheet, nullptr);
    }
    void TearDown() override {
        free_mail_stylesheet();
        g_mail_outbox.clear();
        DaemonTest::TearDown();
    }

    void WriteFile(const std::string& name, const std::string& bytes) {
        std::ofstream(outbox_ + name, std::ios::binary) << bytes;
    }

    // Parses a mail file's text and composes its message, as the sender does.
    int Compose(const std::string& name, const std::string& text, std::string& message,
                std::uint64_t time = kFileTime) {
        MailParts parts;
        EXPECT_TRUE(parse_mail_file(outbox_ + name, text.c_str(), parts));
        std::string html;
        std::string plain;
        html_body_to_text(outbox_ + name, parts.body, html, plain);
        return compose_mail(message, outbox_ + name, time, text.c_str(), parts, html, plain);
    }

    // What Python's email package reads from each message.
    std::vector<std::string> PythonViews(const std::vector<std::string>& messages) {
        return PythonMailViews(dir_, messages);
    }
    std::string PythonView(const std::string& message) { return PythonViews({message})[0]; }

    std::vector<std::string> Logged() const {
        std::vector<std::string> out;
        for (const RecordedEvent& e : events_)
            out.push_back(e.message);
        return out;
    }

    std::string outbox_;
};

// The plain-text alternative the style sheet makes of HTML bodies.
TEST_F(MailComposeTest, HtmlToTextRules) {
    struct Case {
        const char* html;
        const char* text;
    };
    const Case cases[] = {
        {"<p>Hello <b>dear</b> friend</p><p>Second</p>", "Hello dear friend\r\n\r\nSecond\r\n\r\n"},
        {"<a href=' x.htm '>here</a>", "here <x.htm>"},
        {"<img src='logo.png' alt='Logo'>", "[logo.png] (Logo)"},
        {"<img src=' a  b.png '>", "[a b.png]"},
        {"<p>x <i>y</i> <b>z</b>.</p>", "x y z.\r\n\r\n"},
        {"<p>  lots   of\r\n  space  </p>", "lots of space\r\n\r\n"},
        {"<div>a</div><div>b<br>c</div>", "a\r\nb\r\nc\r\n"},
        // Text in pre is kept; the encoding makes every line end CR LF.
        {"<pre>  keep   this\nas is</pre>", "  keep   this\r\nas is\r\n"},
        {"<html><head><title>T</title></head><body><!-- note --><p title='no'>A</p></body></html>",
         "TA\r\n\r\n"},
        {"<table><tr><td>one</td><td>two</td></tr></table>", "onetwo"},
        {"<span>a</span> <span>b</span>", "a b"},
        {"<p>Caf\xe9</p>", "Caf\xc3\xa9\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        std::string html;
        std::string plain;
        html_body_to_text("C:\\Outbox\\a.EML", c.html, html, plain);
        EXPECT_EQ(DecodeQuotedPrintable(html), ToCrLf(c.html));
        EXPECT_EQ(DecodeQuotedPrintable(plain), c.text);
    }
}

TEST_F(MailComposeTest, BodiesAreEncodedAndHtmlWithoutTextHasNoAlternative) {
    std::string html;
    std::string plain;
    html_body_to_text("a.EML", "Dear customer\r\n", html, plain);
    EXPECT_EQ(html, "");
    EXPECT_EQ(plain, "Dear customer\r\n");

    html_body_to_text("a.EML", "", html, plain);
    EXPECT_EQ(html, "");
    EXPECT_EQ(plain, "");

    // An image without source gives no text: no alternative.
    html_body_to_text("a.EML", "<img alt='x'>", html, plain);
    EXPECT_EQ(html, "<img alt=3D'x'>");
    EXPECT_EQ(plain, "");

    // Without the style sheet only the HTML is there.
    free_mail_stylesheet();
    html_body_to_text("a.EML", "<p>Hello</p>", html, plain);
    EXPECT_EQ(html, "<p>Hello</p>");
    EXPECT_EQ(plain, "");
}

TEST(MailEncoding, LinesEndInCrLf) {
    const std::string long_line(100, 'a');
    const std::string qp = encode_quoted_printable(long_line + "\nB = C \r\nFrom x\r\n.\r\n");
    EXPECT_EQ(qp, std::string(75, 'a') + "=\r\n" + std::string(25, 'a') +
                      "\r\nB =3D C=20\r\n=46rom x\r\n=2E\r\n");
    const std::string base64 = encode_base64(std::string(58, 'x'));
    EXPECT_EQ(base64.find('\n'), 76u + 1);
    EXPECT_EQ(base64.substr(76, 2), "\r\n");
    EXPECT_EQ(base64.substr(78), "eA==");
    EXPECT_EQ(encode_base64(""), "");
}

TEST(MailAttachment, DisplayNames) {
    struct Case {
        const char* mail;
        const char* attachment;
        const char* display;
    };
    const Case cases[] = {
        {"C:\\Outbox\\AB12.EML", "C:\\Outbox\\AB12_invoice.pdf", "invoice.pdf"},
        {"C:\\Outbox\\AB12.EML", "C:\\Outbox\\ab12-report.pdf", "report.pdf"},
        {"C:\\Outbox\\AB12.EML", "C:\\Outbox\\AB12.pdf", ".pdf"},
        {"C:\\Outbox\\AB12.EML", "C:\\Outbox\\other.pdf", "other.pdf"},
        {"C:\\Outbox\\AB12.EML", "D:\\Docs\\AB12 x.pdf", "x.pdf"},
        {"C:\\Outbox\\AB12.EML", "C:\\Outbox\\AB12__x.pdf", "_x.pdf"},
        {"C:\\Outbox\\.EML", "C:\\Outbox\\a.pdf", "a.pdf"},
        {"/srv/outbox/m1.eml", "/srv/outbox/M1-a.pdf", "a.pdf"},
        // Written into quoted parameters: no quote, no line end.
        {"C:\\Outbox\\AB12.EML", "C:\\Outbox\\my \"best\"\r\nfile.pdf", "my _best_  file.pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attachment_display_name(c.mail, c.attachment), c.display) << c.attachment;
}

// A text mail, an HTML mail and a mail with two attachments, read back by
// Python's email package: structure, charsets, CR LF only, bodies that decode
// to the original bytes, and the Message-ID computed from the file's time and
// the SHA-1 of its text.
TEST_F(MailComposeTest, MessagesReadBackWithPythonsEmailPackage) {
    const std::string head = "line-ends crlf\ndefects 0\nDate: Tue, 05 Mar 2024 08:09:10 -0000\n";
    const std::string mailer = "X-Mailer: Veltrane QZMail (Dorvex/2.33.0.62179)\n";
    const std::string id_time = "Message-ID: <20240305080910.";
    std::vector<std::string> messages(3);
    std::vector<std::string> expected;

    // A text mail: one part at the top; a group, a line beginning "From " and a
    // line of one dot survive the encoding.
    const std::string body = "Dear customer,\r\nFrom now on = prices change.\r\n.\r\nR\xe9gards "
                             "\r\n" +
                             std::string(100, '-') + "\r\n";
    const std::string text = "@@EMAIL@@\r\n@@FROM Jo Doe <jo@x.example>@@\r\n@@TO a@b.example, "
                             "Team: c@d.example, e@f.example;@@\r\n@@CC g@h.example@@\r\n"
                             "@@SUBJECT Invoice 12@@\r\n" +
                             body;
    ASSERT_EQ(Compose("T1.EML", text, messages[0]), kMailComposed);
    expected.push_back(head +
                       "From: Jo Doe<jo@x.example>\n"
                       "To: <a@b.example> | [Team: <c@d.example>, <e@f.example>]\n"
                       "CC: <g@h.example>\nSubject: Invoice 12\n" +
                       mailer + id_time + Sha1Hex(text) +
                       ".jo@x.example>\nMime-Version: 1.0\n"
                       "text/plain charset=iso-8859-1 cte=quoted-printable bytes=" +
                       std::to_string(body.size()) + " sha1=" + Sha1Hex(body) + "\n");

    // An HTML mail: the alternative with the style sheet's text (UTF-8) first.
    const std::string html = "<html><body><p>Hello <b>dear</b> friend</p>\r\n<p>Caf\xe9 <a "
                             "href='x.htm'>here</a></p></body></html>";
    const std::string html_text = "@@EMAIL@@@@TO a@b.example@@@@SUBJECT News@@" + html;
    const std::string plain = "Hello dear friend\r\n\r\nCaf\xc3\xa9 here <x.htm>\r\n\r\n";
    ASSERT_EQ(Compose("H1.EML", html_text, messages[1]), kMailComposed);
    expected.push_back(head + "From: \nTo: <a@b.example>\nCC: \nSubject: News\n" + mailer +
                       id_time + Sha1Hex(html_text) + "." + kNoSenderAddress +
                       ">\nMime-Version: 1.0\n"
                       "multipart/alternative\n"
                       "  text/plain charset=utf-8 cte=quoted-printable bytes=" +
                       std::to_string(plain.size()) + " sha1=" + Sha1Hex(plain) +
                       "\n"
                       "  text/html charset=iso-8859-1 cte=quoted-printable bytes=" +
                       std::to_string(html.size()) + " sha1=" + Sha1Hex(html) + "\n");

    // Two attachments, one from the Outbox and one by path, in pieces.
    const std::string invoice = RandomBytes(1000, 1);
    const std::string data = RandomBytes(3 * kAttachmentPiece + 2, 2);
    WriteFile("A1_invoice.pdf", invoice);
    const std::string data_path = (dir_ / "data.bin").string();
    std::ofstream(data_path, std::ios::binary) << data;
    const std::string files_text = "@@EMAIL@@@@FROM jo@x.example@@@@TO a@b.example@@@@SUBJECT "
                                   "Files@@@@ATTACH A1_invoice.pdf@@@@ATTACH " +
                                   data_path + "@@Please see the files.\r\n";
    const std::string files_body = "Please see the files.\r\n";
    events_.clear();
    ASSERT_EQ(Compose("A1.EML", files_text, messages[2]), kMailComposed);
    EXPECT_THAT(Logged(), testing::ElementsAre("QZMail: Attaching " + outbox_ + "A1_invoice.pdf",
                                               "QZMail: Attaching " + data_path));
    expected.push_back(head + "From: <jo@x.example>\nTo: <a@b.example>\nCC: \nSubject: Files\n" +
                       mailer + id_time + Sha1Hex(files_text) +
                       ".jo@x.example>\nMime-Version: 1.0\n"
                       "multipart/mixed\n"
                       "  text/plain charset=iso-8859-1 cte=quoted-printable bytes=" +
                       std::to_string(files_body.size()) + " sha1=" + Sha1Hex(files_body) +
                       "\n"
                       "  application/octet-stream cte=base64 name=invoice.pdf "
                       "filename=invoice.pdf disposition=attachment bytes=1000 sha1=" +
                       Sha1Hex(invoice) +
                       "\n"
                       "  application/octet-stream cte=base64 name=data.bin filename=data.bin "
                       "disposition=attachment bytes=" +
                       std::to_string(data.size()) + " sha1=" + Sha1Hex(data) + "\n");

    EXPECT_EQ(PythonViews(messages), expected);
}

// Which entities a message has, by what there is.
TEST_F(MailComposeTest, StructureTable) {
    WriteFile("S_a.pdf", "PDF");
    struct Case {
        const char* body;
        bool attachment;
        const char* structure; // the entity lines of mail_check.py, without sizes
    };
    const Case cases[] = {
        {"Plain", false, "text/plain charset=iso-8859-1 cte=quoted-printable\n"},
        {"<p>Html</p>", false,
         "multipart/alternative\n  text/plain charset=utf-8 cte=quoted-printable\n"
         "  text/html charset=iso-8859-1 cte=quoted-printable\n"},
        {"<img alt='no text'>", false, "text/html charset=iso-8859-1 cte=quoted-printable\n"},
        {"", false, "text/unknown\n"},
        {"Plain", true,
         "multipart/mixed\n  text/plain charset=iso-8859-1 cte=quoted-printable\n"
         "  application/octet-stream cte=base64 name=a.pdf filename=a.pdf "
         "disposition=attachment\n"},
        {"<img alt='no text'>", true,
         "multipart/mixed\n  text/html charset=iso-8859-1 cte=quoted-printable\n"
         "  application/octet-stream cte=base64 name=a.pdf filename=a.pdf "
         "disposition=attachment\n"},
        {"<p>Html</p>", true,
         "multipart/mixed\n  multipart/alternative\n"
         "    text/plain charset=utf-8 cte=quoted-printable\n"
         "    text/html charset=iso-8859-1 cte=quoted-printable\n"
         "  application/octet-stream cte=base64 name=a.pdf filename=a.pdf "
         "disposition=attachment\n"},
        {"", true,
         "multipart/mixed\n  application/octet-stream cte=base64 name=a.pdf filename=a.pdf "
         "disposition=attachment\n"},
    };
    std::vector<std::string> messages;
    for (const Case& c : cases) {
        const std::string text = std::string("@@EMAIL@@@@TO a@b.example@@") +
                                 (c.attachment ? "@@ATTACH S_a.pdf@@" : "") + c.body;
        messages.emplace_back();
        ASSERT_EQ(Compose("S.EML", text, messages.back()), kMailComposed) << c.body;
    }
    const std::vector<std::string> views = PythonViews(messages);
    for (std::size_t i = 0; i < views.size(); ++i) {
        SCOPED_TRACE(testing::Message() << cases[i].body << (cases[i].attachment ? " + file" : ""));
        // The entity lines, without the decoded sizes and digests.
        std::string structure;
        std::istringstream lines(views[i]);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "line-ends crlf");
        std::getline(lines, line);
        EXPECT_EQ(line, "defects 0");
        while (std::getline(lines, line))
            if (line.find(": ") == std::string::npos)
                structure += line.substr(0, line.find(" bytes=")) + "\n";
        EXPECT_EQ(structure, cases[i].structure);
    }
}

// Each piece of 12288 bytes is encoded on its own and followed by CR LF.
TEST_F(MailComposeTest, AttachmentsAreEncodedInPieces) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> lines; // lengths of the body's lines
    };
    std::vector<std::size_t> piece(215, 76);
    piece.push_back(44);
    std::vector<std::size_t> piece_and_one = piece;
    piece_and_one.push_back(4);
    const Case cases[] = {
        {0, {}},
        {57, {76, 0}},
        {kAttachmentPiece + 1, piece_and_one},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        WriteFile("P_a.bin", RandomBytes(c.size, 3));
        std::string message;
        ASSERT_EQ(Compose("P.EML", "@@EMAIL@@@@TO a@b.example@@@@ATTACH P_a.bin@@", message),
                  kMailComposed);
        const std::string marker = "Content-Transfer-Encoding: base64\r\n\r\n";
        const std::size_t start = message.find(marker) + marker.size();
        const std::size_t end = message.find("\r\n--", start - 2);
        std::string body = message.substr(start, end - start);
        std::vector<std::size_t> lines;
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t eol = body.find("\r\n", at);
            ASSERT_NE(eol, std::string::npos) << "every line ends in CR LF";
            lines.push_back(eol - at);
            at = eol + 2;
        }
        EXPECT_EQ(lines, c.lines);
        if (c.size == kAttachmentPiece + 1) {
            EXPECT_EQ(body.substr(body.size() - 4, 2), "==");
        }
    }
}

TEST_F(MailComposeTest, MessageIdAndDateComeFromTheFileTimeAndText) {
    const std::string text = "@@EMAIL@@@@FROM \"Doe, Jo\" <jo@x.example>@@@@TO a@b.example@@Hi";
    std::string first;
    std::string second;
    std::string later;
    ASSERT_EQ(Compose("I1.EML", text, first), kMailComposed);
    ASSERT_EQ(Compose("I2.EML", text, second), kMailComposed);
    ASSERT_EQ(Compose("I1.EML", text, later, kFileTime + 10000000ull * 3600 * 24 * 40),
              kMailComposed);
    const std::string id = "Message-ID: <20240305080910." + Sha1Hex(text) + ".jo@x.example>\r\n";
    EXPECT_THAT(first, testing::HasSubstr(id));
    EXPECT_THAT(second, testing::HasSubstr(id));
    EXPECT_THAT(later, testing::HasSubstr("Message-ID: <20240414080910."));
    EXPECT_THAT(later, testing::HasSubstr("Date: Sun, 14 Apr 2024 08:09:10 -0000\r\n"));

    // A file time without a calendar time: the current time.
    platform::set_system_time_function([] { return kFileTime + 10000000ull * 86400 * 300; });
    std::string now;
    ASSERT_EQ(Compose("I1.EML", text, now, 0x8000000000000000ull), kMailComposed);
    platform::set_system_time_function(nullptr);
    EXPECT_THAT(now, testing::HasSubstr("Date: Mon, 30 Dec 2024 08:09:10 -0000\r\n"));
    EXPECT_THAT(now, testing::HasSubstr("Message-ID: <20241230080910."));
}

// Header values we build never start a new field: line ends become blanks.
TEST_F(MailComposeTest, LineEndsInHeaderValuesBecomeBlanks) {
    WriteFile("X_a\".pdf", "x");
    const std::string text = "@@EMAIL@@@@FROM Jo\r\n <jo@x.example>@@@@TO Team\r\nBcc: "
                             "z@z.example: a@b.example;@@@@SUBJECT Hi\r\nBcc: y@y.example@@"
                             "@@ATTACH X_a\".pdf@@Text";
    std::string message;
    ASSERT_EQ(Compose("X.EML", text, message), kMailComposed);
    EXPECT_THAT(message, testing::HasSubstr("\r\nSubject: Hi  Bcc: y@y.example\r\n"));
    EXPECT_THAT(message, testing::Not(testing::HasSubstr("\r\nBcc:")));
    EXPECT_THAT(message, testing::HasSubstr("name=\"a_.pdf\""));
    EXPECT_THAT(PythonView(message),
                testing::AllOf(testing::HasSubstr("defects 0\n"),
                               testing::HasSubstr("From: Jo<jo@x.example>\n"),
                               testing::HasSubstr("Subject: Hi  Bcc: y@y.example\n"),
                               testing::HasSubstr("name=a_.pdf filename=a_.pdf")));
}

TEST_F(MailComposeTest, AttachmentFailures) {
    WriteFile("F_ok.pdf", "x");
    ASSERT_EQ(::mkfifo((outbox_ + "F_pipe").c_str(), 0600), 0);
    fs::create_directory(outbox_ + "F_dir");
    struct Case {
        const char* what;
        const char* attachments;
        int status;
        std::vector<std::string> logged; // after the first "Attaching" line
    };
    const Case cases[] = {
        {"a missing attachment is refused; the next is not tried",
         "@@ATTACH F_none.pdf@@@@ATTACH F_ok.pdf@@",
         kMailRefused,
         {"QZMail: Could not open attachment \"" + outbox_ + "F_none.pdf\" with error 2"}},
        {"a pipe is refused without being opened",
         "@@ATTACH F_pipe@@@@ATTACH F_ok.pdf@@",
         kMailRefused,
         {"QZMail: Attachment \"" + outbox_ + "F_pipe\" is not a regular file"}},
        {"a folder is refused",
         "@@ATTACH F_dir@@",
         kMailRefused,
         {"QZMail: Attachment \"" + outbox_ + "F_dir\" is not a regular file"}},
        {"a missing folder fails for now",
         "@@ATTACH /nonexistent-folder/a.pdf@@",
         kMailFailedForNow,
         {"QZMail: Could not open attachment \"/nonexistent-folder/a.pdf\" with error 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        std::string message;
        EXPECT_EQ(Compose("F.EML",
                          std::string("@@EMAIL@@@@TO a@b.example@@") + c.attachments + "Body",
                          message),
                  c.status);
        const std::vector<std::string> logged = Logged();
        ASSERT_FALSE(logged.empty());
        EXPECT_THAT(logged[0], testing::StartsWith("QZMail: Attaching "));
        EXPECT_EQ(std::vector<std::string>(logged.begin() + 1, logged.end()), c.logged);
        // The message is written all the same, with the failed part in it.
        EXPECT_THAT(message, testing::HasSubstr("Body"));
        EXPECT_THAT(message, testing::Not(testing::HasSubstr("F_ok.pdf")));
    }

    // In use by another program: failed for now, silently.
    platform::File holder;
    ASSERT_EQ(holder.Open(outbox_ + "F_ok.pdf", platform::AccessRead | platform::AccessWrite, 0,
                          platform::Disposition::OpenExisting),
              platform::winerr::Success);
    events_.clear();
    std::string message;
    EXPECT_EQ(Compose("F.EML", "@@EMAIL@@@@TO a@b.example@@@@ATTACH F_ok.pdf@@", message),
              kMailFailedForNow);
    EXPECT_THAT(Logged(), testing::ElementsAre("QZMail: Attaching " + outbox_ + "F_ok.pdf"));
}

} // namespace
