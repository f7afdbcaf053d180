// The pool of runtime processes: the daemon starts processes of the suite's
// runtime program, one slot each in g_daemon_slots, and keeps them running
// between requests. A request takes the lowest-numbered idle process of its
// company (or starts one); the request-folder loop keeps spare processes ready
// and retires dead and old ones; closing a process's standard input is what
// tells it to end.
//
// Locking: g_pool_lock guards the slot array and the busy flags whenever a
// process is taken, started or stopped. A busy slot belongs to the request that
// holds it; that request writes its fields without the lock and clears busy
// last (release ordering), so the next taker sees them.
#pragma once

#include "platform/winerror.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One running runtime process.
class CDaemonSlot {
public:
    std::uint32_t process_id = 0;
    // The process, 0 when there is none (its id while the slot holds it; the
    // child is reaped by the platform's reaper whenever it ends).
    std::uint32_t process = 0;
    // The daemon's write end of the process's standard input, -1 when none.
    int input_pipe = -1;
    // The daemon's read end of the process's standard output, -1 when none.
    int output_pipe = -1;
    // Only requests of this company use the process.
    int company = 0;
    // Taken by a request (also while the slot is being closed).
    std::atomic<bool> busy{false};
    // The request being served is a ping: the process still counts as spare.
    bool ping = false;
    // An exchange failed with status 500 (or ended early): never used again.
    // Atomic, like the last release, because the upkeep counts busy slots
    // while their request may be releasing them.
    std::atomic<bool> dead{false};
    // Tick counts in milliseconds (compared by unsigned difference).
    std::uint32_t start_time = 0;
    std::atomic<std::uint32_t> last_release{0};
};

// While set, no runtime process is started. Set by stop_all_daemon_processes,
// cleared by maintain_daemon_pool; read by request processing.
extern std::atomic<bool> g_shutdown_mode;

// The runtime command line for a company, built from the MerovanePath
// template: the company number after " VOZE=" and, when a command is given, the
// command in place of the template's last argument. command_at is where the
// command begins in the line (npos when no command was placed).
struct RuntimeCommandLine {
    std::string line;
    std::size_t command_at = std::string::npos;
};
RuntimeCommandLine build_runtime_command_line(int company, const char* command);

// The same line into a buffer of 1024 bytes (at most 1023 characters and a
// NUL).
void make_runtime_command_line(char* buffer, int company, const char* command);

// The program's arguments for a command line: the part before the command is
// split by the Windows rules; the command is one argument of its own, so that
// its text cannot add arguments. The program's path, written the Windows way
// like every path of Dorvex.ini, is turned into its Linux form
// (native_setting_path).
std::vector<std::string> runtime_arguments(const RuntimeCommandLine& command_line);

// Takes the lowest-numbered live idle process of the company, or starts one;
// marks it busy with the ping flag and wakes the request-folder loop. Null
// when there is none.
CDaemonSlot* acquire_daemon_process(int company, bool ping);
// Starts an idle process for the company. The caller holds g_pool_lock.
CDaemonSlot* start_daemon_process(int company);
// Stops the highest-numbered idle process of the company of the lowest-numbered
// idle one. The caller holds g_pool_lock. Returns the freed slot number or -1.
int stop_idle_daemon_process();
// Closes the process's pipes (which ends it) and frees the slot object. The
// caller holds g_pool_lock and clears the array entry.
void close_daemon_slot(CDaemonSlot* slot);
// The upkeep run on each pass of the request-folder loop: leaves SHUTDOWN
// mode, retires idle dead and old processes, starts spares, stops extra ones.
void maintain_daemon_pool();
// Enters SHUTDOWN mode and closes every process, waiting for busy ones to be
// released. Returns when every slot is free.
void stop_all_daemon_processes();

// Whether the runtime process owns its "WCTextFrame" window.
bool find_runtime_window(std::uint32_t process_id);
// Posts a message to the runtime process's window. InvalidWindowHandle (1400)
// when it has none.
platform::WinError post_runtime_window_message(std::uint32_t process_id, std::uint32_t message,
                                               std::uint32_t wparam, std::uint32_t lparam);
