// The timed work of the request-folder loop, at the end of every pass
// (installed as the run_timed_work hook): the clean-down of the stored log
// once a day, the FATAL-mode check, the clean-down of the request store every
// CleardownPeriod minutes with a report of what the store did meanwhile, the
// update check every CheckPeriod minutes, and the mail sender's upkeep.
//
// Each timer runs on the first pass of the process and then whenever its
// period has passed since its last run, measured by the unsigned difference of
// two tick counts (platform::tick_count), so that the tick's wrap after about
// 49.7 days changes nothing.
#pragma once

#include "daemon_hooks.h"

#include <atomic>
#include <cstdint>

// Counters of the unique-request store: requests recorded, and repeated
// deliveries prevented, since the last clean-down, which reports and clears
// them.
extern std::atomic<std::int32_t> g_request_count;
extern std::atomic<std::int32_t> g_duplicate_count;

// Set while the process has made no periodic update check yet; the update
// check reads it too.
extern std::atomic<bool> g_first_update_check;

// The tick count of each timer's last run, and whether it has run in this
// process (the update check's flag is g_first_update_check).
struct TimedWorkTimers {
    std::uint32_t log_cleardown = 0;
    bool log_cleardown_done = false;
    std::uint32_t request_cleardown = 0;
    bool request_cleardown_done = false;
    std::uint32_t update_check = 0;
};
extern TimedWorkTimers g_timed_work_timers;

// Entries of the stored log older than this many minutes (seven days) go.
inline constexpr int kLogCleardownAgeMinutes = 10080;

void run_timed_work(RequestFolderPass& pass);
