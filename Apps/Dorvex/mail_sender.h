// The mail sender ("QZMail"): the suite's programs write the e-mails they want
// sent as mail files into an Outbox folder, and the daemon sends them. This is
// its frame: the set-up at start-up (the suite root, the folders, the status
// rows, the style sheet), its state, switching it on (by the update check, or
// by the main loop's poll of the last confirmation) and off, the clean-down of
// old files in Sent and Unsent, and its end with the run.
//
// States: 0 unconfigured; 1 the old stand-alone mailer was found but its
// settings were not taken over; 2 configured and stopped; 3 started (the Outbox
// is watched and its mail files are sent). The state never goes back to 0 or 1
// during a run.
//
// Threads: everything runs on the main thread, except set_mail_active, which
// the update check also runs on a worker thread. Every change of the state, and
// the sending of one mail file, holds g_mail_lock, so that the sender is never
// stopped in the middle of a mail.
#pragma once

#include "daemon_hooks.h"
#include "event_log.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The states below started (kMailSenderStarted, daemon_hooks.h).
inline constexpr int kMailUnconfigured = 0;
inline constexpr int kMailOldMailerFound = 1;
inline constexpr int kMailStopped = 2;

// The event id of the mail sender's information that is also stored in dx_log
// (the id of the update check's download, which is stored too).
inline constexpr std::uint32_t kMailEventIdStored = kEventIdDownloaded;

extern std::atomic<int> g_mail_state;
extern std::mutex g_mail_lock;

// The suite root: the request folder cut just before the last "voze" in it
// (ignoring case), or the whole request folder when it has none.
extern std::string g_mail_root;
// BasePath + "Outbox\", "Sent\" and "Unsent\" (Windows form, as written in the
// settings); set when the set-up finds the sender configured.
extern std::string g_mail_outbox;
extern std::string g_mail_sent;
extern std::string g_mail_unsent;

// The poll's own state: whether the poll reads the last confirmation (until
// the first clean-down after a start), the started state last reported, and
// the tick count of the last clean-down.
struct MailPollState {
    bool poll = true;
    bool reported_started = false;
    std::uint32_t last_cleardown = 0;
};
extern MailPollState g_mail_poll;

// What the take-over from the old stand-alone mailer adds: taking its settings
// over into Dorvex.ini when the sender has none (it may set the state to 1, and
// re-reads the settings after writing them), the time of its last mail, and
// re-pointing the companies' print parameters to the Outbox when the sender
// starts. Empty: nothing is taken over, there is no old mail (0), nothing is
// re-pointed.
struct OldMailerHooks {
    std::function<void(const std::string& ini_path)> migrate_mail_settings;
    std::function<std::int64_t()> find_last_old_mail;
    std::function<void()> repoint_print_parameters;
};
extern OldMailerHooks g_old_mailer_hooks;

// The set-up at start-up, whatever the daemon's mode: the suite root, the
// settings, the state (2 when ServerUrl, BasePath and FileFilter are all set),
// the folder paths, the status rows and the style sheet. Starts from a fresh
// state, poll state included.
void init_mail_sender(const std::string& ini_path);

// Creates BasePath, the Outbox, Sent and Unsent (one level each), then
// re-points the print parameters.
void prepare_mail_folders();

// Switches the sender on (state 2 to 3, then the folders are prepared) or off
// (3 to 2) and records the confirmation in QZMail.Active (now, or 0). In states
// 0 and 1 only the row changes.
void set_mail_active(bool on);

// The time of the last mail the daemon sent, or, before it has sent one, the
// old mailer's last mail (states 1 to 3); 0 or below means never.
std::int64_t last_mail_sent_time();

// The main loop's upkeep, once per pass. Until the first clean-down after a
// start it reads the last confirmation and starts (within seven days) or stops
// the sender; while started it cleans Sent and Unsent down at once after a
// start and then every CleardownPeriod minutes. Sets changed when the started
// state differs from the previous call's (the loop then restarts, so that it
// watches the Outbox exactly while the sender runs); leaves it alone otherwise.
void poll_mail_sender(bool& changed);

// Deletes every file (not folders) of a folder (Windows form, ending in a
// separator) created at or before cut_off (a UTC Windows file time), read-only
// ones too.
void clear_down_folder(const std::string& folder, std::uint64_t cut_off);

// The end of every run: a started sender stops ("QZMail: Stopped", state 2),
// and the style sheet is freed.
void close_mail_sender();
