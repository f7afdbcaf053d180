/*
 * Holds the mail sender's state and moves it between stopped and started, either on an explicit
 * switch or from the main loop's poll. Set-up must run first: it derives the suite root, reads the
 * settings and builds the folder paths that the other functions use. While started, the poll also
 * deletes old files from the sent and unsent folders. State changes after set-up are made under
 * one lock, while some readers look at the atomic state without it.
 */
#include "mail_sender.h"

#include "daemon_config.h"
#include "daemon_text.h"
#include "event_log.h"
#include "mail_settings.h"
#include "mail_status.h"
#include "mail_stylesheet.h"
#include "orv/log/log_text.h"
#include "platform/file_operations.h"
#include "platform/file_system.h"
#include "platform/folder_listing.h"
#include "platform/native_path.h"
#include "platform/timing.h"

#include <cstring>
#include <optional>
#include <vector>

// Atomic because the poll and last_mail_sent_time also read it without holding the lock.
std::atomic<int> g_mail_state{kMailUnconfigured};
std::mutex g_mail_lock;
std::string g_mail_root;
std::string g_mail_outbox;
std::string g_mail_sent;
std::string g_mail_unsent;
MailPollState g_mail_poll;
OldMailerHooks g_old_mailer_hooks;

namespace {

// The suite root: up to the last "voze" of the request folder, ignoring case.
void FindMailRoot() {
    const std::size_t at = find_last_voze(g_request_folder);
    g_mail_root = g_request_folder;
    // Only logged: the whole request folder stays as the root and set-up goes on.
    if (at == std::string::npos)
        log_error("QZMail: Failed to find VOZe folder");
    else
        g_mail_root.resize(at);
}

bool Configured() {
    const MailSettings& s = g_mail_settings;
    return !s.server_url.empty() && !s.base_path.empty() && !s.file_filter.empty();
}

// Starting and stopping change only the state. libcurl's global state is set
// up once per process before any thread runs and released after its last
// user; a global clean-up here would pull it from under the daemon's other
// libcurl users. Call with g_mail_lock held.
void StartLocked() {
    log_message(kEventInformation, "QZMail: Started");
    g_mail_state = kMailSenderStarted;
}

void StopLocked() {
    log_message(kEventInformation, "QZMail: Stopped");
    g_mail_state = kMailStopped;
}

void CreateFolder(const std::string& folder) {
    // A drive that maps nowhere has no folders (and no name to create here).
    const std::optional<std::string> native = platform::native_path(folder);
    const platform::WinError error =
        native ? platform::create_folder(*native) : platform::winerr::PathNotFound;
    // An existing folder is passed over silently, as this runs again at later starts. Other errors
    // are logged but not returned, so the caller still tries the remaining folders.
    if (error == platform::winerr::Success)
        log_message_id(kEventInformation, kMailEventIdStored,
                       "QZMail: Created folder \"%s\"", folder.c_str());
    else if (error != platform::winerr::AlreadyExists)
        log_error("QZMail: Could not create folder \"%s\" with error %d", folder.c_str(),
                  static_cast<int>(error));
}

} // namespace

void init_mail_sender(const std::string& ini_path) {
    g_mail_state = kMailUnconfigured;
    g_mail_outbox.clear();
    g_mail_sent.clear();
    g_mail_unsent.clear();
    g_mail_poll = {};

    // 1. and 2. The suite root and the settings.
    FindMailRoot();
    read_mail_settings(ini_path);

    // 3. An installation without settings may take the old mailer's over.
    const MailSettings& s = g_mail_settings;
    // All three must be empty; a partly filled configuration is left as it is and simply counts as
    // not configured.
    if (s.server_url.empty() && s.base_path.empty() && s.file_filter.empty() &&
        g_old_mailer_hooks.migrate_mail_settings)
        g_old_mailer_hooks.migrate_mail_settings(ini_path);

    // 4. Configured: stopped, with its folders.
    if (Configured()) {
        g_mail_state = kMailStopped;
        // A reference, so the added separator also stays in the settings. Configured has made sure
        // that the path is not empty, as back() requires. "D:\Mail" becomes "D:\Mail\", and the
        // Outbox "D:\Mail\Outbox\".
        std::string& base = g_mail_settings.base_path;
        if (std::strchr("\\:/", base.back()) == nullptr)
            base += '\\';
        g_mail_outbox = base + "Outbox\\";
        g_mail_sent = base + "Sent\\";
        g_mail_unsent = base + "Unsent\\";
    }

    // 5. and 6. The status rows and the style sheet, whatever the state.
    create_mail_status_rows();
    load_mail_stylesheet();
}

void prepare_mail_folders() {
    // The base comes first, because the other three lie inside it and each call creates one level
    // only.
    CreateFolder(g_mail_settings.base_path);
    CreateFolder(g_mail_outbox);
    CreateFolder(g_mail_sent);
    CreateFolder(g_mail_unsent);
    if (g_old_mailer_hooks.repoint_print_parameters)
        g_old_mailer_hooks.repoint_print_parameters();
}

void set_mail_active(bool on) {
    std::lock_guard<std::mutex> lock(g_mail_lock);
    // Taken before the switch, so that the folders are prepared only on a real change to started
    // and not on each repeated confirmation.
    const bool was_started = g_mail_state == kMailSenderStarted;
    if (on && g_mail_state == kMailStopped)
        StartLocked();
    else if (!on && g_mail_state == kMailSenderStarted)
        StopLocked();
    // Written in every state; -1 stands for the current time.
    write_mail_status_time("Active", on ? -1 : 0);
    if (!was_started && g_mail_state == kMailSenderStarted)
        prepare_mail_folders();
}

std::int64_t last_mail_sent_time() {
    const std::int64_t sent = read_mail_status_time("Sent");
    if (sent > 0)
        return sent;
    // Reached only when no mail of the daemon's own is recorded. State 0 skips the old mailer and
    // returns the recorded value, which is 0 or below.
    if (g_mail_state >= kMailOldMailerFound)
        return g_old_mailer_hooks.find_last_old_mail ? g_old_mailer_hooks.find_last_old_mail() : 0;
    return sent;
}

void poll_mail_sender(bool& changed) {
    if (g_mail_poll.poll) {
        // Read before the lock is taken, so the lock covers only the change of state.
        const bool active = mail_active_recently();
        std::lock_guard<std::mutex> lock(g_mail_lock);
        if (active && g_mail_state == kMailStopped)
            StartLocked();
        else if (!active && g_mail_state == kMailSenderStarted)
            StopLocked();
    }

    const bool started = g_mail_state == kMailSenderStarted;
    if (started != g_mail_poll.reported_started)
        changed = true;
    // Updated on every call, so that one change is reported once.
    g_mail_poll.reported_started = started;
    // Leaves the poll flag set, so a sender that has not started yet keeps looking at the
    // confirmation on each pass.
    if (!started)
        return;

    // Minutes to milliseconds: a period of 60 gives 3,600,000.
    const std::uint32_t period_ms =
        static_cast<std::uint32_t>(g_mail_settings.cleardown_period) * 60000u;
    // While the poll flag is set the period is not looked at, which makes the first clean-down
    // after set-up happen at once.
    if (!g_mail_poll.poll && platform::tick_count() - g_mail_poll.last_cleardown < period_ms)
        return;
    // A CleardownAge reaching back before 1601 keeps every file.
    const std::uint64_t age = static_cast<std::uint64_t>(g_mail_settings.cleardown_age) * 60 *
                              platform::kFileTimeTicksPerSecond;
    const std::uint64_t now = platform::system_time_as_file_time();
    if (age <= now) {
        clear_down_folder(g_mail_sent, now - age);
        clear_down_folder(g_mail_unsent, now - age);
    }
    g_mail_poll.last_cleardown = platform::tick_count();
    // From here on only the period counts, and the sender's state is left to set_mail_active.
    g_mail_poll.poll = false;
}

void clear_down_folder(const std::string& folder, std::uint64_t cut_off) {
    const std::string native = native_setting_folder(folder);
    std::vector<platform::FolderEntry> entries;
    // A folder that cannot be listed is skipped without a message; the next period tries again.
    if (platform::find_files(native, "*", entries) != platform::winerr::Success)
        return;
    for (const platform::FolderEntry& entry : entries) {
        // Names are joined without adding a separator, so the folder must end in one.
        const std::string path = native + entry.name;
        std::uint64_t created = 0;
        // A file whose creation time cannot be read is kept, since its age is unknown.
        if (entry.is_folder ||
            platform::file_creation_time(path, created) != platform::winerr::Success ||
            created > cut_off)
            continue;
        const std::string shown = orv::EscapeLogText(folder + entry.name);
        // A link is deleted as itself: what it points to keeps its attributes.
        if (entry.read_only && !entry.is_link) {
            const platform::WinError error = platform::set_file_read_only(path, false);
            if (error != platform::winerr::Success) {
                log_error("QZMail: Could not remove read-only attribute from file %s with error %d",
                          shown.c_str(), static_cast<int>(error));
                continue;
            }
        }
        if (const platform::WinError error = platform::delete_file(path))
            log_error("QZMail: Could not delete file %s with error %d", shown.c_str(),
                      static_cast<int>(error));
    }
}

// Taking the lock waits for a mail that is being sent. In the other states nothing is logged or
// changed, but the style sheet is freed in any case.
void close_mail_sender() {
    {
        std::lock_guard<std::mutex> lock(g_mail_lock);
        if (g_mail_state == kMailSenderStarted)
            StopLocked();
    }
    free_mail_stylesheet();
}
