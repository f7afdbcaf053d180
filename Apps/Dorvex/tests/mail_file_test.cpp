#include "mail_file.h"
#include "mail_settings.h"
#include "support/daemon_test_env.h"

#include <gmock/gmock.h>

// The table names only the fields each case checks.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr char kPath[] = "C:\\Suite\\QZMail\\Outbox\\M1.EML";

class MailFileTest : public DaemonTest {
protected:
    void TearDown() override {
        g_mail_settings = {};
        DaemonTest::TearDown();
    }

    // The logged events as "E: text" (error) or "W: text" (warning), in order.
    std::vector<std::string> Logged() const {
        std::vector<std::string> out;
        for (const RecordedEvent& e : events_)
            out.push_back(std::string(e.type == 1   ? "E: "
                                      : e.type == 2 ? "W: "
                                                    : "I: ") +
                          e.message);
        return out;
    }
};

std::vector<std::string> Addresses(const mimetic::AddressList& list) {
    std::vector<std::string> out;
    for (const mimetic::Address& a : list) {
        if (!a.isGroup()) {
            out.push_back(mailbox_address(a.mailbox()));
            continue;
        }
        for (const mimetic::Mailbox& m : a.group())
            out.push_back(mailbox_address(m));
    }
    return out;
}

std::vector<std::string> Addresses(const mimetic::MailboxList& list) {
    std::vector<std::string> out;
    for (const mimetic::Mailbox& m : list)
        out.push_back(mailbox_address(m));
    return out;
}

using Strings = std::vector<std::string>;

struct ParseCase {
    const char* what;
    const char* text;
    int strict;
    bool valid;
    std::string body;
    Strings from;
    Strings to;
    Strings cc;
    std::string subject;
    Strings attachments;
    Strings logged; // "E: " errors and "W: " warnings, in order
};

TEST_F(MailFileTest, ParseTable) {
    const std::string in = std::string(" in ") + kPath;
    const ParseCase cases[] = {
        {.what = "EMAIL and one TO: an empty body is valid when not strict",
         .text = "@@EMAIL@@@@TO a@b.example@@",
         .strict = 0,
         .valid = true,
         .body = "",
         .to = {"a@b.example"}},
        {.what = "the same when strict",
         .text = "@@EMAIL@@@@TO a@b.example@@",
         .strict = 1,
         .valid = false,
         .body = "",
         .to = {"a@b.example"},
         .logged = {"E: QZMail: Missing command @@FROM ...@@" + in,
                    "E: QZMail: Missing command @@SUBJECT ...@@" + in,
                    "E: QZMail: Empty message body" + in}},
        {.what = "strict with everything present",
         .text = "@@EMAIL@@@@FROM Jo <jo@x.example>@@@@TO a@b.example@@@@SUBJECT Hi@@Text",
         .strict = 3,
         .valid = true,
         .body = "Text",
         .from = {"jo@x.example"},
         .to = {"a@b.example"},
         .subject = "Hi"},
        {.what = "commands on lines of their own leave no blank lines; one inside a line leaves "
                 "its blanks",
         .text = "@@EMAIL@@\r\n@@TO a@b.example@@\r\n@@SUBJECT Offer@@\r\nDear @@TO c@d.example@@ "
                 "customer\r\nBye\r\n",
         .valid = true,
         .body = "Dear  customer\r\nBye\r\n",
         .to = {"a@b.example", "c@d.example"},
         .subject = "Offer"},
        {.what = "line ends: LF becomes CR LF, a lone CR goes",
         .text = "@@EMAIL@@@@TO a@b.example@@a\nb\rc\r\n",
         .valid = true,
         .body = "a\r\nbc\r\n",
         .to = {"a@b.example"}},
        {.what = "a command after text keeps the line end after it",
         .text = "@@EMAIL@@Hi @@TO a@b.example@@\r\nthere",
         .valid = true,
         .body = "Hi \r\nthere",
         .to = {"a@b.example"}},
        {.what = "a command at a line start takes only one line end",
         .text = "@@EMAIL@@@@TO a@b.example@@\r\n\r\nText",
         .valid = true,
         .body = "\r\nText",
         .to = {"a@b.example"}},
        {.what = "single at signs are body text",
         .text = "@@EMAIL@@@@TO a@b.example@@mail @ home, me@here.example@",
         .valid = true,
         .body = "mail @ home, me@here.example@",
         .to = {"a@b.example"}},
        {.what = "an opening pair without a closing one is body text; names in any case",
         .text = "@@email@@@@to a@b.example@@ a@@b",
         .valid = true,
         .body = " a@@b",
         .to = {"a@b.example"}},
        {.what = "unknown commands are warned about; names without a value are ignored",
         .text = "@@EMAIL x@@@@FROMX@@@@@@@@TO@@@@ATTACH@@@@FROM@@@@CC@@@@SUBJECT@@@@EMAIL@@"
                 "@@TO a@b.example@@",
         .valid = true,
         .body = "",
         .to = {"a@b.example"},
         .logged = {"W: QZMail: Unknown command @@EMAIL x@@ in " + std::string(kPath) + " ignored",
                    "W: QZMail: Unknown command @@FROMX@@ in " + std::string(kPath) + " ignored",
                    "W: QZMail: Unknown command @@@@ in " + std::string(kPath) + " ignored"}},
        {.what = "TO lists are appended in order; CC is its own list",
         .text = "@@EMAIL@@@@TO a@b.example, Grp: c@d.example, e@f.example;@@"
                 "@@CC g@h.example@@@@TO i@j.example@@",
         .valid = true,
         .to = {"a@b.example", "c@d.example", "e@f.example", "i@j.example"},
         .cc = {"g@h.example"}},
        {.what = "CC without TO is not a mail",
         .text = "@@EMAIL@@@@CC g@h.example@@",
         .valid = false,
         .cc = {"g@h.example"},
         .logged = {"E: QZMail: Missing command @@TO ...@@" + in}},
        {.what = "FROM lists are appended",
         .text = "@@EMAIL@@@@FROM \"Doe, Jo\" <jo@x.example>, k@l.example@@@@FROM m@n.example@@"
                 "@@TO a@b.example@@",
         .valid = true,
         .from = {"jo@x.example", "k@l.example", "m@n.example"},
         .to = {"a@b.example"}},
        {.what = "the first subject counts",
         .text = "@@EMAIL@@@@TO a@b.example@@@@SUBJECT First@@@@SUBJECT Second@@",
         .valid = true,
         .to = {"a@b.example"},
         .subject = "First",
         .logged = {"W: QZMail: Multiple subjects" + in + " ignored"}},
        {.what = "an empty subject does not count",
         .text = "@@EMAIL@@@@TO a@b.example@@@@SUBJECT @@@@SUBJECT Real@@",
         .valid = true,
         .to = {"a@b.example"},
         .subject = "Real"},
        {.what = "values are kept as written, blanks and line ends included",
         .text = "@@EMAIL@@@@TO a@b.example@@@@SUBJECT  Two\r\nlines @@"
                 "@@ATTACH  report.pdf@@@@ATTACH C:\\Docs\\a.pdf@@@@attach b.pdf@@",
         .valid = true,
         .to = {"a@b.example"},
         .subject = " Two\r\nlines ",
         .attachments = {" report.pdf", "C:\\Docs\\a.pdf", "b.pdf"}},
        {.what = "without EMAIL nothing else helps",
         .text = "@@FROM jo@x.example@@@@TO a@b.example@@@@SUBJECT Hi@@Body",
         .strict = 1,
         .valid = false,
         .body = "Body",
         .from = {"jo@x.example"},
         .to = {"a@b.example"},
         .subject = "Hi",
         .logged = {"E: QZMail: Missing command @@EMAIL@@" + in}},
        {.what = "an address list across lines",
         .text = "@@EMAIL@@@@TO a@b.example,\r\n c@d.example\r\n@@",
         .valid = true,
         .to = {"a@b.example", "c@d.example"}},
        {.what = "an unreadable list adds what the library made of it",
         .text = "@@EMAIL@@@@TO ,,@@",
         .valid = false,
         .to = {"@", "@"},
         .logged = {"E: QZMail: Invalid address \"@\"" + in,
                    "E: QZMail: Invalid address \"@\"" + in}},
        {.what = "a list the library cannot read makes the file invalid",
         .text = "@@EMAIL@@@@TO a@b.example@@@@CC Team:@@",
         .valid = false,
         .to = {"a@b.example"},
         .logged = {"E: QZMail: Unreadable address list \"Team:\"" + in}},
        {.what = "a control byte in a command is escaped in the log",
         .text = "@@EMAIL@@@@TO a@b.example@@@@X\r\nFake: line@@",
         .valid = true,
         .to = {"a@b.example"},
         .logged = {"W: QZMail: Unknown command @@X\\r\\nFake: line@@ in " +
                    std::string(kPath) + " ignored"}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        g_mail_settings.strict = c.strict;
        MailParts parts;
        EXPECT_EQ(parse_mail_file(kPath, c.text, parts), c.valid);
        EXPECT_EQ(parts.body, c.body);
        EXPECT_EQ(Addresses(parts.from), c.from);
        EXPECT_EQ(Addresses(parts.to), c.to);
        EXPECT_EQ(Addresses(parts.cc), c.cc);
        EXPECT_EQ(parts.subject, c.subject);
        EXPECT_EQ(parts.attachments, c.attachments);
        EXPECT_EQ(Logged(), c.logged);
    }
}

// Addresses end up in header fields and in SMTP commands: a mailbox whose local
// part or domain is empty or holds a control character, a blank, '<' or '>'
// makes the file invalid, with an error naming the file.
TEST_F(MailFileTest, AddressesThatCannotBeSentSafelyAreRefused) {
    struct Case {
        const char* command;
        const char* refused; // the address as logged, or null when accepted
    };
    const Case cases[] = {
        {"@@TO Jo Doe <jo@x.example>@@", nullptr},
        {"@@TO jo@x.example\r\n@@", nullptr},
        {"@@TO Jo (home) <jo @ x.example>@@", nullptr},
        {"@@TO jo@[192.0.2.1]@@", nullptr},
        {"@@TO bob@@", "@"},
        {"@@TO <a@b.example@@", "<a@b.example"},
        {"@@TO a@b.example>@@", "@b.example"},
        {"@@TO \"a b\"@c.example@@", "\"a b\"@c.example"},
        {"@@TO a\tb@c.example@@", "a\\tb@c.example"},
        {"@@TO a\x7F@c.example@@", "a\\x7f@c.example"},
        {"@@TO Bob\r\nBcc: x <bob@x.example>@@", "x <bob@x.example"},
        {"@@TO a@b.example@@@@CC (c)@d.example@@", "(c)@d.example"},
        {"@@TO a@b.example@@@@FROM jo@@", "@"},
        {"@@TO Grp: a@b.example, c@;@@", "c@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        events_.clear();
        MailParts parts;
        const std::string text = std::string("@@EMAIL@@") + c.command;
        EXPECT_EQ(parse_mail_file(kPath, text.c_str(), parts), c.refused == nullptr);
        if (c.refused == nullptr) {
            EXPECT_THAT(Logged(), testing::IsEmpty());
        } else {
            EXPECT_THAT(Logged(), testing::Contains("E: QZMail: Invalid address \"" +
                                                    std::string(c.refused) + "\" in " + kPath));
        }
    }
}

TEST(MailAddress, HeaderTextWritesGroupsAndMailboxesAsGiven) {
    const mimetic::AddressList list(
        std::string("  Jo Doe <jo@x.example>, Team: a@b.example, c@d.example;, e@f.example"));
    EXPECT_EQ(address_list_text(list),
              "Jo Doe <jo@x.example>, Team: a@b.example, c@d.example;, e@f.example");
    const mimetic::MailboxList from(std::string("\"Doe, Jo\" <jo@x.example>,  k@l.example"));
    EXPECT_EQ(mailbox_list_text(from), "\"Doe, Jo\" <jo@x.example>, k@l.example");
    EXPECT_EQ(address_list_text(mimetic::AddressList()), "");
}

} // namespace
