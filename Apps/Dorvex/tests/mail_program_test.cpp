#include "support/dorvex_copy.h"
#include "support/mail_check.h"
#include "support/smtp_test_server.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <sqlite3.h>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The daemon run from the console with the mail sender configured and
// confirmed active: the mail files dropped into its Outbox reach the SMTP
// server and move to Sent.
TEST_F(DorvexCopy, ConsoleRunSendsTheOutboxMail) {
    SmtpTestServer server;
    fs::create_directory(dir_ / "Requests");
    const fs::path mail = dir_ / "Mail";
    WriteIni(std::string(kHighPortsIni) + "[Merovane]\r\nBrowserPath=Requests\r\n" +
             "[QZMail]\r\nServerUrl=" + server.Url() + "\r\nBasePath=" + mail.string() +
             "\r\nFileFilter=*.EML\r\n");
    // The update service confirmed the sender a moment ago.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "Dorvex.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE dx_config (\"name\" TEXT NOT NULL PRIMARY KEY, \"value\");"
                           "INSERT INTO dx_config VALUES ('QZMail.Active', datetime('now'));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    // The sender ran before: its folders are there (only a start by the
    // update service makes them).
    for (const char* folder : {"Outbox", "Sent", "Unsent"})
        fs::create_directories(mail / folder);

    ChildProcess child;
    ASSERT_TRUE(Start(child, {"-d"}));
    ASSERT_TRUE(child.WaitForOutput("QZMail: Started\n", 30000)) << child.output();

    const std::string head = "@@EMAIL@@@@FROM Jo <jo@x.example>@@@@TO a@b.example@@";
    std::ofstream(mail / "Outbox" / "report.pdf", std::ios::binary) << "%PDF bytes";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"text.EML", head + "@@SUBJECT Text@@Dear customer,\r\nthank you.\r\n"},
        {"html.EML",
         head + "@@SUBJECT Html@@<html><body><p>Dear <b>customer</b></p></body></html>"},
        {"files.EML", head + "@@SUBJECT Files@@@@ATTACH report.pdf@@See the report.\r\n"},
    };
    for (const auto& [name, text] : files) {
        // Written under another name first, so that the daemon sees it whole.
        std::ofstream(mail / "Outbox" / (name + ".tmp"), std::ios::binary) << text;
        fs::rename(mail / "Outbox" / (name + ".tmp"), mail / "Outbox" / name);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return fs::exists(mail / "Sent" / "text.EML") &&
                   fs::exists(mail / "Sent" / "html.EML") &&
                   fs::exists(mail / "Sent" / "files.EML");
        },
        30000))
        << child.output();
    EXPECT_TRUE(fs::exists(mail / "Sent" / "report.pdf"));
    const std::vector<ReceivedMail> mails = server.WaitForMails(3);
    ASSERT_EQ(mails.size(), 3u);
    std::vector<std::string> messages;
    for (const ReceivedMail& m : mails)
        messages.push_back(m.message);
    std::string views;
    for (const std::string& view : PythonMailViews(dir_, messages))
        views += view + "==\n";
    EXPECT_THAT(views, HasSubstr("Subject: Text\n"));
    EXPECT_THAT(views, HasSubstr("Subject: Html\n"));
    EXPECT_THAT(views, HasSubstr("multipart/alternative\n  text/plain"));
    EXPECT_THAT(views, HasSubstr("  text/html"));
    EXPECT_THAT(views, HasSubstr("name=report.pdf filename=report.pdf disposition=attachment "
                                 "bytes=10 sha1=" +
                                 Sha1Hex("%PDF bytes")));
    EXPECT_THAT(views, testing::Not(HasSubstr("defects 1")));

    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(30000), 0) << child.output();
    EXPECT_THAT(Query("SELECT \"value\" > datetime('now', '-1 minute') FROM dx_config WHERE "
                      "\"name\" = 'QZMail.Sent';"),
                testing::ElementsAre("1"));
    EXPECT_THAT(child.output(), testing::Not(HasSubstr("QZMail: Sending of file")));
}

} // namespace
