#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "event_log.h"

#include "platform/folder_change.h"
#include "platform/wait.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

std::atomic<bool> g_stop_requested{false};

namespace {

constexpr char kRequestPattern[] = "*.RQX";

// What ended a wait: the wake event, a folder's change notification (its index
// in the watched folders), or nothing (the time ran out).
constexpr int kNothing = -2;
constexpr int kWakeEvent = -1;

// The folders to watch, read when the loop (re)starts: the request folder, and
// the Outbox while the mail sender is started.
std::vector<WatchedFolder> watched_folders() {
    const DaemonHooks& hooks = g_daemon_hooks;
    std::vector<WatchedFolder> folders;
    folders.push_back({native_setting_folder(g_request_folder), kRequestPattern, false});
    if (hooks.mail_sender_state && hooks.mail_sender_state() == kMailSenderStarted &&
        hooks.mail_outbox) {
        const MailOutbox outbox = hooks.mail_outbox();
        folders.push_back({native_setting_folder(outbox.folder), outbox.filter, true});
    }
    return folders;
}

const char* shown(const WatchedFolder& folder) {
    return folder.folder.empty() ? "." : folder.folder.c_str();
}

bool is_signalled(const platform::FolderChangeNotification& watch) {
    if (!watch.IsOpen())
        return false;
    const int handles[] = {watch.fd()};
    return platform::wait_for_any(handles, 0) == 0;
}

// The change notifications of the watched folders, one per folder, open or
// not.
class FolderWatches {
public:
    explicit FolderWatches(const std::vector<WatchedFolder>& folders)
        : folders_(folders), watches_(folders.size()) {}

    // Re-arms every notification that is signalled, so that the changes it
    // reported are taken as seen by the scan that follows and any later change
    // signals it again. A failure is logged and the notification dropped (a
    // new one is opened by Open). True when one was signalled.
    bool RearmSignalled() {
        bool any = false;
        for (std::size_t i = 0; i < watches_.size(); ++i) {
            platform::FolderChangeNotification& watch = watches_[i];
            if (!is_signalled(watch))
                continue;
            any = true;
            if (const platform::WinError err = watch.Rearm()) {
                log_error("Could not read change notification handle on %s with error %d",
                          shown(folders_[i]), static_cast<int>(err));
                watch.Close();
            }
        }
        return any;
    }

    // Gives every folder without a notification a new one; a folder whose
    // notification cannot be opened is logged and left to the wait's time-out.
    void Open() {
        for (std::size_t i = 0; i < watches_.size(); ++i) {
            platform::FolderChangeNotification& watch = watches_[i];
            if (watch.IsOpen())
                continue;
            // A relative folder is watched from the current folder.
            const std::string& folder = folders_[i].folder;
            if (const platform::WinError err = watch.Open(folder.empty() ? "." : folder))
                log_error("Could not open change notification handle on %s with error %d",
                          shown(folders_[i]), static_cast<int>(err));
        }
    }

    // Waits at most wait_ms for the wake event or a change; returns what ended
    // the wait. A stop asked for before the wait ends it at once (the wake-up
    // may have come before the event existed). Without a usable event the
    // wait looks at the stop flag every 100 ms, so that the loop neither spins
    // nor misses a stop.
    int Wait(std::uint32_t wait_ms) const {
        if (g_stop_requested)
            return kNothing;
        std::vector<int> handles;
        std::vector<int> meaning;
        const bool with_event = g_wake_event && g_wake_event->valid();
        if (with_event) {
            handles.push_back(g_wake_event->fd());
            meaning.push_back(kWakeEvent);
        }
        for (std::size_t i = 0; i < watches_.size(); ++i) {
            if (watches_[i].IsOpen()) {
                handles.push_back(watches_[i].fd());
                meaning.push_back(static_cast<int>(i));
            }
        }
        using std::chrono::milliseconds;
        const auto end = std::chrono::steady_clock::now() + milliseconds(wait_ms);
        for (;;) {
            std::int64_t slice = wait_ms;
            if (!with_event) {
                const auto left =
                    std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now())
                        .count();
                slice = std::clamp<std::int64_t>(left, 0, 100);
            }
            int index = platform::kWaitTimeout;
            if (handles.empty())
                std::this_thread::sleep_for(milliseconds(slice));
            else
                index = platform::wait_for_any(handles, slice);
            if (index >= 0)
                return meaning[static_cast<std::size_t>(index)];
            if (with_event || g_stop_requested || std::chrono::steady_clock::now() >= end)
                return kNothing;
        }
    }

private:
    const std::vector<WatchedFolder>& folders_;
    std::vector<platform::FolderChangeNotification> watches_;
};

} // namespace

void CDaemonCore::watch_request_folder() {
    const DaemonHooks& hooks = g_daemon_hooks;
    RequestFolderPass pass;
    for (;;) {
        // Loop start (and every restart): the folders as the mail sender's
        // state now says, new change notifications, a first pass.
        pass.folders = watched_folders();
        pass.first_pass = true;
        FolderWatches watches(pass.folders);
        int ended_by = kNothing;
        for (;;) {
            pass.wait_ms = idle_timeout_ms();
            pass.restart = false;
            if (ended_by == kWakeEvent) {
                // Woken by the event (a stop, or a runtime process was taken):
                // the pool is refilled.
                if (g_wake_event)
                    g_wake_event->Reset();
                if (hooks.maintain_daemon_pool)
                    hooks.maintain_daemon_pool();
            }
            // The folders are scanned unless only the wake event ended the
            // wait: a change that came with a wake-up is never left waiting
            // behind it.
            const bool changed = watches.RearmSignalled();
            watches.Open();
            if ((ended_by != kWakeEvent || changed) && hooks.scan_request_folder)
                hooks.scan_request_folder(pass);
            if (hooks.run_timed_work)
                hooks.run_timed_work(pass);
            if (pass.restart && !g_stop_requested)
                break;
            ended_by = watches.Wait(pass.wait_ms);
            if (g_stop_requested) {
                if (hooks.stop_all_daemon_processes)
                    hooks.stop_all_daemon_processes();
                return;
            }
        }
    }
}
