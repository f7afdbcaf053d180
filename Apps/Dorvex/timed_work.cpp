#include "timed_work.h"

#include "daemon_config.h"
#include "daemon_database.h"
#include "event_log.h"

#include "platform/timing.h"

#include <cstdio>
#include <sqlite3.h>
#include <string>

std::atomic<std::int32_t> g_request_count{0};
std::atomic<std::int32_t> g_duplicate_count{0};
std::atomic<bool> g_first_update_check{true};
TimedWorkTimers g_timed_work_timers;

namespace {

constexpr std::uint64_t kDayMs = 86400000;
constexpr std::uint64_t kMinuteMs = 60000;

// Takes a timer's turn when it is due: never run in this process, or run at
// least period_ms ago (a period that a 32-bit tick difference cannot reach is
// cut to the longest wait). The run is noted now, before the work: a run that
// fails counts as done too, and is tried again a period later.
bool take_turn(std::uint32_t& last_run, bool never_run, std::uint64_t period_ms) {
    const std::uint32_t now = platform::tick_count();
    const std::uint64_t period = period_ms > kMaxWaitMs ? kMaxWaitMs : period_ms;
    if (!never_run && static_cast<std::uint32_t>(now - last_run) < period)
        return false;
    last_run = now;
    return true;
}

// Runs a clean-down statement; its result code, with SQLite's text in error
// when it failed.
int clear_down(const char* sql, std::string& error) {
    char* text = nullptr;
    const int rc = sqlite3_exec(g_database, sql, nullptr, nullptr, &text);
    if (rc != SQLITE_OK)
        error = text ? text : sqlite3_errmsg(g_database);
    sqlite3_free(text);
    return rc;
}

void clear_down_log() {
    TimedWorkTimers& timers = g_timed_work_timers;
    if (!take_turn(timers.log_cleardown, !timers.log_cleardown_done, kDayMs))
        return;
    timers.log_cleardown_done = true;
    char sql[128];
    std::snprintf(sql, sizeof sql,
                  "DELETE FROM dx_log WHERE \"time\" <= strftime('%%s', 'now', '%d minutes');",
                  -kLogCleardownAgeMinutes);
    std::string error;
    if (const int rc = clear_down(sql, error))
        log_error("Failed to clear down log entries with error %d: %s", rc, error.c_str());
}

void clear_down_requests() {
    TimedWorkTimers& timers = g_timed_work_timers;
    const std::uint64_t period = static_cast<std::uint64_t>(g_cleardown_period) * kMinuteMs;
    if (!take_turn(timers.request_cleardown, !timers.request_cleardown_done, period))
        return;
    timers.request_cleardown_done = true;
    // Taken and cleared in one step each, so that no request counted meanwhile
    // is lost.
    const std::int32_t requests = g_request_count.exchange(0);
    const std::int32_t duplicates = g_duplicate_count.exchange(0);
    if (requests > 0 || duplicates > 0)
        log_message(kEventInformation,
                    "In the past %d minutes: %d requests with %d duplicates prevented",
                    static_cast<int>(g_cleardown_period), static_cast<int>(requests),
                    static_cast<int>(duplicates));
    char sql[128];
    std::snprintf(sql, sizeof sql,
                  "DELETE FROM dx_requests WHERE \"created\" <= datetime('now', '%d minutes');",
                  -static_cast<int>(g_cleardown_age));
    std::string error;
    if (const int rc = clear_down(sql, error))
        log_error("Failed to clear down table with error %d: %s", rc, error.c_str());
}

void check_for_update() {
    if (g_check_period <= 0)
        return;
    const std::uint64_t period = static_cast<std::uint64_t>(g_check_period) * kMinuteMs;
    if (!take_turn(g_timed_work_timers.update_check, g_first_update_check, period))
        return;
    // The check reads the first-check flag: it is cleared after the call.
    if (g_daemon_hooks.check_for_update)
        g_daemon_hooks.check_for_update(200);
    g_first_update_check = false;
}

} // namespace

void run_timed_work(RequestFolderPass& pass) {
    if (g_database != nullptr)
        clear_down_log();
    if (g_configuration_hooks.check_fatal_mode)
        g_configuration_hooks.check_fatal_mode();
    if (g_database != nullptr)
        clear_down_requests();
    check_for_update();
    // The Outbox is watched exactly while the mail sender runs: a change of
    // its state restarts the loop.
    if (g_daemon_hooks.poll_mail_sender && g_daemon_hooks.poll_mail_sender())
        pass.restart = true;
}
