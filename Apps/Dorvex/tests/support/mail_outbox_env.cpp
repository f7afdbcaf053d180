/*
 * Runs the mail sender on folders and a database of the test's own. Configure comes first in a
 * test: it starts the sender on the Mail folder, after which Drop puts files into the Outbox, Send
 * passes one to the sender, and Where, RowsSet and Logged show the outcome. The sender's state is
 * global, so TearDown puts it back for the next test.
 */
#include "support/mail_outbox_env.h"

#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_database.h"
#include "mail_sender.h"
#include "mail_settings.h"
#include "mail_submit.h"
#include "platform/folder_listing.h"
#include "platform/timing.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

void MailOutboxTest::SetUp() {
    DaemonTest::SetUp();
    // Retry pauses are recorded and return at once, so a test can check them without waiting.
    platform::set_sleep_function([this](std::uint32_t ms) { sleeps_.push_back(ms); });
    open_daemon_database(15);
    base_ = (dir_ / "Mail").string();
    // The former limit is kept for TearDown, since a test may change the global.
    stall_seconds_ = g_mail_stall_seconds;
    g_mail_stall_seconds = 30;
}

void MailOutboxTest::TearDown() {
    // The sender is closed first, while its settings and folders are still set.
    close_mail_sender();
    g_stop_requested = false;
    g_mail_stall_seconds = stall_seconds_;
    g_mail_state = kMailUnconfigured;
    g_mail_settings = {};
    g_mail_outbox.clear();
    g_mail_sent.clear();
    g_mail_unsent.clear();
    g_old_mailer_hooks = {};
    g_request_folder.clear();
    // The installed function captures this fixture, so it must go before the fixture does.
    platform::set_sleep_function(nullptr);
    DaemonTest::TearDown();
}

void MailOutboxTest::Configure(const std::string& server_url, const std::string& extra) {
    init_mail_sender(WriteIni("[QZMail]\nServerUrl=" + server_url + "\nBasePath=" + base_ +
                              "\nFileFilter=*.EML\n" + extra));
    set_mail_active(true);
    events_.clear();
}

void MailOutboxTest::Drop(const std::string& name, const std::string& bytes) {
    std::ofstream(fs::path(base_) / "Outbox" / name, std::ios::binary) << bytes;
}

void MailOutboxTest::Send(const std::string& name) {
    const std::string outbox = (fs::path(base_) / "Outbox").string();
    std::vector<platform::FolderEntry> entries;
    // A failed assertion leaves just this helper; the calling test goes on.
    ASSERT_EQ(platform::find_files(outbox, name, entries), platform::winerr::Success) << name;
    std::ifstream in(outbox + "/" + name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The text is passed as a C string without a length, so a zero byte in the file would end it
    // early.
    send_mail_file(name, entries[0].last_write_time, text.c_str());
}

std::string MailOutboxTest::Where(const std::string& name) const {
    // The folders are searched in this order, so a name present in both Outbox and Sent counts as
    // "Outbox".
    for (const char* folder : {"Outbox", "Sent", "Unsent"})
        if (fs::exists(fs::path(base_) / folder / name))
            return folder;
    return "gone";
}

std::vector<std::string> MailOutboxTest::RowsSet() {
    // SQLite counts characters from 1 and "QZMail." has 7, so position 8 turns 'QZMail.Sent' into
    // "Sent". Sorted by name, the rows come as Failed, Sent, Unsent.
    return Query("SELECT substr(\"name\", 8) FROM dx_config WHERE \"name\" IN ('QZMail.Sent', "
                 "'QZMail.Unsent', 'QZMail.Failed') AND \"value\" != 0 ORDER BY \"name\";");
}

std::vector<std::string> MailOutboxTest::Logged() const {
    std::vector<std::string> out;
    for (const RecordedEvent& e : events_)
        out.push_back(e.message);
    return out;
}
