#include "daemon_config.h"
#include "event_log.h"
#include "mail_sender.h"
#include "mail_settings.h"
#include "mail_submit.h"
#include "old_mailer.h"
#include "platform/profile.h"
#include "support/local_time.h"
#include "support/mail_outbox_env.h"
#include "support/smtp_test_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>

// The tables name only the fields each case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A suite tree below the test folder: the request folder Suite/VOZE/Requests
// makes Suite/ the suite root, where the old mailer's folder QZMail and the
// company folders lie. The Windows folder is a folder of the test too.
class OldMailerTest : public MailOutboxTest {
protected:
    void SetUp() override {
        MailOutboxTest::SetUp();
        root_ = dir_ / "Suite";
        fs::create_directories(root_ / "VOZE" / "Requests");
        g_request_folder = (root_ / "VOZE" / "Requests").string() + "\\";
        fs::create_directory(dir_ / "windir");
        ::setenv("MEROVANE_WINDIR", (dir_ / "windir").c_str(), 1);
        g_old_mailer_hooks = {migrate_mail_settings, find_last_old_mail, repoint_print_parameters};
    }
    void TearDown() override {
        ::unsetenv("MEROVANE_WINDIR");
        MailOutboxTest::TearDown();
    }

    std::string Setting(const std::string& ini, const char* key) {
        return platform::ProfileString("QZMail", key, "(none)", 1024, ini);
    }

    fs::path root_;
};

TEST_F(OldMailerTest, SettingsAreTakenOverOnce) {
    const std::string settings = "[Config]\nMailServerName=mail.example\nFileExtension=EML\n";
    struct Case {
        std::string what;
        bool installed;
        std::string beside; // QZMail.ini beside the old program
        std::string windir; // QZMail.ini in the Windows folder
        std::string daemon; // the daemon's own [QZMail] lines
        int state;
        bool taken_over;
    };
    const Case cases[] = {
        {"installed", true, settings, "", "", kMailStopped, true},
        {"settings from the Windows folder", true, "", settings, "", kMailStopped, true},
        {"no file extension", true, "[Config]\nMailServerName=mail.example\n", "", "",
         kMailOldMailerFound},
        {"not installed", false, settings, "", "", kMailUnconfigured},
        {"own settings begun", true, settings, "", "BasePath=C:\\Mail\n", kMailUnconfigured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "QZMail");
        fs::remove(dir_ / "windir" / "QZMail.ini");
        if (c.installed)
            WriteFile(root_ / "QZMail" / "QZMail.exe", "MZ");
        if (!c.beside.empty())
            WriteFile(root_ / "QZMail" / "QZMail.ini", c.beside);
        if (!c.windir.empty())
            WriteFile(dir_ / "windir" / "QZMail.ini", c.windir);
        const std::string ini = WriteIni("[QZMail]\n" + c.daemon);

        init_mail_sender(ini);
        EXPECT_EQ(g_mail_state, c.state);
        const std::string base = g_mail_root + "QZMail";
        if (c.taken_over) {
            EXPECT_EQ(Setting(ini, "ServerUrl"), "smtp://mail.example");
            EXPECT_EQ(Setting(ini, "BasePath"), base);
            EXPECT_EQ(Setting(ini, "FileFilter"), "*.EML");
            EXPECT_EQ(g_mail_outbox, base + "\\Outbox\\");
        } else {
            EXPECT_EQ(Setting(ini, "ServerUrl"), "(none)");
            EXPECT_EQ(Setting(ini, "FileFilter"), "(none)");
        }
    }
}

// A taken-over installation sends the old mailer's mail files from its
// Outbox, and its companies' print parameters point there.
TEST_F(OldMailerTest, TakenOverInstallationSends) {
    SmtpTestServer server;
    WriteFile(root_ / "QZMail" / "QZMail.exe", "MZ");
    WriteFile(root_ / "QZMail" / "QZMail.ini",
              "[Config]\nMailServerName=127.0.0.1:" + std::to_string(server.port()) +
                  "\nFileExtension=TXT\n");
    std::string parameters(kPrintParametersHeader + kPrintParametersRecord, '-');
    const std::string old_path = "C:\\Suite\\QZMail\\";
    parameters.replace(kPrintParametersHeader + kPrintParametersPathOffset,
                       kPrintParametersPathSize,
                       old_path + std::string(kPrintParametersPathSize - old_path.size(), ' '));
    parameters[kPrintParametersHeader + kPrintParametersKindOffset] = 'E';
    WriteFile(root_ / "VOZE1" / "QZLD072.VQD", parameters);

    init_mail_sender(WriteIni("[QZMail]\n"));
    set_mail_active(true);
    ASSERT_EQ(g_mail_state, kMailSenderStarted);
    EXPECT_EQ(
        ReadFile(root_ / "VOZE1" / "QZLD072.VQD")
            .substr(kPrintParametersHeader + kPrintParametersPathOffset, kPrintParametersPathSize),
        "C:\\Suite\\QZMail\\Outbox\\         ");

    const std::string text = "@@EMAIL@@@@FROM jo@x.example@@@@TO a@b.example@@Hello\r\n";
    WriteFile(root_ / "QZMail" / "Outbox" / "old.TXT", text);
    send_mail_file("old.TXT", 0, text.c_str());
    EXPECT_EQ(server.WaitForMails(1).size(), 1u);
    EXPECT_TRUE(fs::exists(root_ / "QZMail" / "Sent" / "old.TXT"));
    EXPECT_THAT(Errors(), IsEmpty());
}

// The e-mail records' output paths are re-pointed in place: the file differs
// from the original only in the re-pointed fields.
TEST_F(OldMailerTest, PrintParametersChangeOnlyTheRepointedFields) {
    g_mail_root = root_.string() + "/";
    struct Record {
        char kind;
        std::string path;      // the output path as stored (without the padding)
        std::string repointed; // the new path, or empty when it stays
    };
    const Record records[] = {
        {'E', "C:\\Suite\\QZMail\\", "C:\\Suite\\QZMail\\Outbox\\"},
        {'E', "c:\\suite\\qzmail\\outbox\\"},
        {'E', "C:\\Other\\"},
        {'P', "C:\\Suite\\QZMail\\"},
        // "QZMail\" at the last place it is looked for: the new path fills the field.
        {'E', "C:\\Suite\\Programs\\QZMail\\", "C:\\Suite\\Programs\\QZMail\\Outbox\\"},
        {'E', "X:\\qzmail\\qzmail\\", "X:\\qzmail\\QZMail\\Outbox\\"},
    };
    // Every byte of the file differs from its neighbours, so a stray write shows.
    std::string original = "HEADER";
    std::string expected;
    for (std::size_t n = 0; n < std::size(records); ++n) {
        std::string record(kPrintParametersRecord, '\0');
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<char>('a' + (i + n) % 26);
        const Record& r = records[n];
        const auto field = [&](const std::string& path) {
            return path + std::string(kPrintParametersPathSize - path.size(), ' ');
        };
        record.replace(kPrintParametersPathOffset, kPrintParametersPathSize, field(r.path));
        record[kPrintParametersKindOffset] = r.kind;
        original += record;
        if (!r.repointed.empty())
            record.replace(kPrintParametersPathOffset, kPrintParametersPathSize,
                           field(r.repointed));
        expected += record;
    }
    // A short last record ends the scan untouched.
    std::string short_record(700, ' ');
    short_record[0] = 'E';
    original += short_record;
    expected = "HEADER" + expected + short_record;

    const std::string file = g_mail_root + "VOZE7\\QZLD072.VQD";
    WriteFile(root_ / "VOZE7" / "QZLD072.VQD", original);
    // Not companies: a name with more than digits after "VOZe"; a company
    // without the file is passed over silently.
    WriteFile(root_ / "VOZEx1" / "QZLD072.VQD", original);
    fs::create_directories(root_ / "VOZE8");

    repoint_print_parameters();
    EXPECT_EQ(ReadFile(root_ / "VOZE7" / "QZLD072.VQD"), expected);
    EXPECT_EQ(ReadFile(root_ / "VOZEx1" / "QZLD072.VQD"), original);
    // The changes are logged with the id that also stores them in dx_log.
    std::vector<std::string> logged;
    for (const RecordedEvent& e : events_)
        logged.push_back(std::to_string(e.type) + (e.id == kMailEventIdStored ? " stored " : " ") +
                         e.message);
    const std::string changed =
        "4 stored QZMail: Changed print parameters file \"" + file + "\" email record ";
    EXPECT_THAT(
        logged,
        ElementsAre("4 QZMail: Checking email records in print parameters file \"" + file + "\"",
                    changed + "1 from \"C:\\Suite\\QZMail\\\" to \"C:\\Suite\\QZMail\\Outbox\\\"",
                    "2 QZMail: Unable to verify output path in print parameters file \"" + file +
                        "\" email record 3 (\"C:\\Other\\\")",
                    changed + "5 from \"C:\\Suite\\Programs\\QZMail\\\" to "
                              "\"C:\\Suite\\Programs\\QZMail\\Outbox\\\"",
                    changed +
                        "6 from \"X:\\qzmail\\qzmail\\\" to \"X:\\qzmail\\QZMail\\Outbox\\\""));
}

TEST_F(OldMailerTest, PrintParametersThatCannotBeOpenedAreReported) {
    g_mail_root = root_.string() + "/";
    fs::create_directories(root_ / "VOZE2" / "QZLD072.VQD"); // a folder
    repoint_print_parameters();
    EXPECT_THAT(Errors(),
                ElementsAre(testing::StartsWith("QZMail: Could not open print parameters file \"" +
                                                g_mail_root + "VOZE2\\QZLD072.VQD\" with error ")));
}

TEST_F(OldMailerTest, LastOldMailIsTheLastReadableDateLine) {
    g_mail_root = root_.string() + "/";
    const fs::path log = root_ / "QZMail" / "logfile.log";
    EXPECT_EQ(find_last_old_mail(), 0);
    EXPECT_THAT(events_, IsEmpty());

    struct Case {
        std::string line;
        std::int64_t time; // 0: skipped
    };
    const Case cases[] = {
        {"Date: Mon, 12 Jan 2015 10:11:12 GMT", LocalTime(2015, 1, 12, 10, 11, 12)},
        {"date:   Tue\tFeb 3 04:05:06 2016 (extra)", LocalTime(2016, 2, 3, 4, 5, 6)},
        {"DATE: Wed, 4-mar-17 01:02:03 GMT", LocalTime(2017, 3, 4, 1, 2, 3)},
        {"Date: Thu, 5 Dec 69 23:59:58 GMT", LocalTime(2069, 12, 5, 23, 59, 58)},
        {"Date: Fri, 6 Nov 1999 00:00:01 GMT", LocalTime(1999, 11, 6, 0, 0, 1)},
        {"Date: Mon", 0},
        {"Date: Mon, 12 Foo 2015 10:11:12 GMT", 0},
        {"Date: Mon, 12 Jan 2015 10:11 GMT", 0},
        {"Sent: Mon, 12 Jan 2015 10:11:12 GMT", 0},
        {" Date: Mon, 12 Jan 2015 10:11:12 GMT", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        WriteFile(log, c.line + "\n");
        EXPECT_EQ(find_last_old_mail(), c.time);
    }

    // The last readable line wins, also over an earlier later date.
    WriteFile(log, "Date: Tue Feb 3 04:05:06 2016\nDate: Mon, 12 Jan 2015 10:11:12 GMT\n"
                   "Date: Mon\n");
    events_.clear();
    EXPECT_EQ(find_last_old_mail(), LocalTime(2015, 1, 12, 10, 11, 12));
    EXPECT_THAT(events_, testing::SizeIs(1));
    EXPECT_EQ(events_[0].message, "QZMail: Checking last sent email in file \"" + g_mail_root +
                                      "QZMail\\logfile.log\"");
}

} // namespace
