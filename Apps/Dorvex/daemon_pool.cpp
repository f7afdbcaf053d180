/*
 * Runs the life of a slot from start to close under the recursive g_pool_lock. Acquiring looks for
 * an idle process and falls back on start_locked, which finds room in the array, makes the two
 * pipes and launches the command line built from the template. The upkeep pass and the shutdown
 * loop work on the same array and end processes through close_daemon_slot. A request gives its
 * slot back by clearing busy without the lock, so the scans here load that flag with acquire
 * ordering before they trust an idle slot's other fields.
 */
#include "daemon_pool.h"

#include "daemon_config.h"
#include "event_log.h"

#include "platform/process.h"
#include "platform/process_window.h"
#include "platform/state_files.h"
#include "platform/timing.h"

#include <cstring>
#include <mutex>

std::atomic<bool> g_shutdown_mode{false};

namespace {

constexpr std::size_t kLineLimit = 1023;
constexpr char kCompanyArgument[] = " VOZE=";
constexpr char kWindowClass[] = "WCTextFrame";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// MaxAge in milliseconds, capped so that it compares with a tick difference.
std::uint32_t max_age_ms() {
    // The product is made in 64 bits because 71583 minutes would already overflow 32; 90 minutes
    // gives 5400000.
    const std::uint64_t ms = static_cast<std::uint64_t>(g_max_age) * 60000;
    return ms > kMaxWaitMs ? kMaxWaitMs : static_cast<std::uint32_t>(ms);
}

// A process counts as spare only after resting for the idle timeout, so one released a moment ago
// does not. The unsigned difference stays right when the tick count wraps: a release at 4294967290
// seen at tick 5 is 11 ms old.
bool is_spare(const CDaemonSlot& slot, std::uint32_t now) {
    const bool free_to_serve = !slot.busy.load(std::memory_order_acquire) || slot.ping;
    return !slot.dead && free_to_serve &&
           static_cast<std::uint32_t>(now - slot.last_release) >= idle_timeout_ms();
}

// Starts a process for the company in a slot; the caller holds g_pool_lock.
CDaemonSlot* start_locked(int company) {
    const bool allowed = !g_shutdown_mode.load();
    int index = -1;
    for (std::size_t i = 0; i < g_daemon_slots.size(); ++i) {
        CDaemonSlot* slot = g_daemon_slots[i];
        if (!slot) {
            index = static_cast<int>(i);
            break;
        }
        if (!slot->busy.load(std::memory_order_acquire) && slot->dead) {
            close_daemon_slot(slot);
            g_daemon_slots[i] = nullptr;
            index = static_cast<int>(i);
            break;
        }
    }
    // With no empty or dead slot left, an idle process is stopped to make room, possibly one of
    // another company. That call locks g_pool_lock again, which works because the mutex is
    // recursive.
    if (index < 0)
        index = stop_idle_daemon_process();
    if (index < 0 || !allowed)
        return nullptr;

    auto* slot = new CDaemonSlot;
    slot->company = company;
    slot->start_time = platform::tick_count();
    // Backdating the release makes a new process spare at once. Started at tick 50000 with a
    // timeout of 30000, it gets 20000, and is_spare already sees the full 30000 elapsed.
    slot->last_release = slot->start_time - idle_timeout_ms();
    g_daemon_slots[static_cast<std::size_t>(index)] = slot;

    platform::PipeEnds input;
    platform::PipeEnds output;
    bool ok = false;
    if (const platform::WinError err = platform::create_pipe(input)) {
        log_error("Could not create Skarvel input pipe with error %d", static_cast<int>(err));
    } else if (const platform::WinError err2 = platform::create_pipe(output)) {
        log_error("Could not create Skarvel output pipe with error %d", static_cast<int>(err2));
    } else {
        // From here the slot owns the daemon's two ends, so close_daemon_slot also closes them
        // when the start below fails.
        slot->input_pipe = input.write;
        slot->output_pipe = output.read;
        input.write = -1;
        output.read = -1;
        platform::ProcessStart start;
        start.arguments = runtime_arguments(build_runtime_command_line(company, nullptr));
        start.stdin_fd = input.read;
        start.stdout_fd = output.write;
        start.priority_class = platform::NORMAL_PRIORITY_CLASS;
        std::uint32_t pid = 0;
        if (const platform::WinError err3 = platform::start_process(start, pid)) {
            log_error("Could not start Skarvel process with error %d", static_cast<int>(err3));
        } else {
            slot->process = pid;
            slot->process_id = pid;
            ok = true;
        }
    }
    // The child's ends are the child's alone now.
    platform::close_fd(input.read);
    // If the daemon kept this write end open, reading the output pipe could not report its end
    // after the child exits.
    platform::close_fd(output.write);
    if (!ok) {
        close_daemon_slot(slot);
        g_daemon_slots[static_cast<std::size_t>(index)] = nullptr;
        return nullptr;
    }
    return slot;
}

} // namespace

// Copies the template piecewise, with rest marking how far it has been used. From "run VOZE=1
// MENU", company 25 and command "STOP", the first step gives "run VOZE=25" and moves rest to 10;
// the second adds the blank and the command, giving "run VOZE=25 STOP" with command_at 12. The
// default company keeps the template's own number.
RuntimeCommandLine build_runtime_command_line(int company, const char* command) {
    const std::string& tmpl = g_runtime_command;
    RuntimeCommandLine result;
    std::string& out = result.line;
    std::size_t rest = 0; // where the uncopied part of the template starts

    if (company != g_default_company) {
        const std::size_t at = tmpl.find(kCompanyArgument);
        if (at == std::string::npos) {
            log_error("Could not find VOZE= in MerovanePath \"%s\"", tmpl.c_str());
        } else {
            rest = at + std::strlen(kCompanyArgument);
            out.assign(tmpl, 0, rest);
            while (rest < tmpl.size() && is_digit(tmpl[rest]))
                ++rest;
            out += std::to_string(company);
        }
    }
    if (command) {
        const std::size_t blank = tmpl.rfind(' ');
        // A last blank before rest is the one in front of VOZE=, so there is no later argument to
        // replace; the line is then built without the command.
        if (blank == std::string::npos || blank < rest) {
            log_error("Could not find menu code in MerovanePath \"%s\"", tmpl.c_str());
        } else {
            out.append(tmpl, rest, blank + 1 - rest);
            rest = tmpl.size(); // the template's last argument is dropped
            result.command_at = out.size();
            // The command is cut to what the limit leaves: after a prefix of 1000 characters, 23
            // of it fit.
            const std::size_t room = out.size() < kLineLimit ? kLineLimit - out.size() : 0;
            out.append(command, strnlen(command, room));
        }
    }
    if (rest < tmpl.size())
        out.append(tmpl, rest, std::string::npos);
    if (out.size() > kLineLimit)
        out.resize(kLineLimit);
    return result;
}

void make_runtime_command_line(char* buffer, int company, const char* command) {
    const RuntimeCommandLine line = build_runtime_command_line(company, command);
    // The copy relies on the 1023-character cap of the built line; the buffer's own size is not
    // checked here.
    std::memcpy(buffer, line.line.c_str(), line.line.size() + 1);
}

std::vector<std::string> runtime_arguments(const RuntimeCommandLine& command_line) {
    std::vector<std::string> args;
    if (command_line.command_at == std::string::npos) {
        args = platform::split_command_line(command_line.line);
    } else {
        args = platform::split_command_line(
            std::string_view(command_line.line).substr(0, command_line.command_at));
        args.push_back(command_line.line.substr(command_line.command_at));
    }
    if (!args.empty())
        args[0] = native_setting_path(args[0]);
    return args;
}

CDaemonSlot* acquire_daemon_process(int company, bool ping) {
    std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
    CDaemonSlot* taken = nullptr;
    for (CDaemonSlot* slot : g_daemon_slots) {
        if (slot && slot->company == company && !slot->dead &&
            !slot->busy.load(std::memory_order_acquire)) {
            taken = slot;
            break;
        }
    }
    if (!taken)
        taken = start_locked(company);
    if (taken) {
        // Relaxed order is enough, since other takers test the flag under the same lock.
        taken->busy.store(true, std::memory_order_relaxed);
        taken->ping = ping;
        if (g_wake_event)
            g_wake_event->Set();
    }
    return taken;
}

CDaemonSlot* start_daemon_process(int company) {
    std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
    return start_locked(company);
}

// The first scan only chooses the company; the second, from the top, chooses the process. With
// slots 0 and 3 idle for company 1 and slot 2 idle for company 2, slot 3 is closed. Acquiring
// prefers low numbers, so the less used end shrinks first.
int stop_idle_daemon_process() {
    std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
    int company = 0;
    bool found = false;
    for (CDaemonSlot* slot : g_daemon_slots) {
        if (slot && !slot->busy.load(std::memory_order_acquire)) {
            company = slot->company;
            found = true;
            break;
        }
    }
    if (!found)
        return -1;
    for (std::size_t i = g_daemon_slots.size(); i-- > 0;) {
        CDaemonSlot* slot = g_daemon_slots[i];
        if (slot && !slot->busy.load(std::memory_order_acquire) && slot->company == company) {
            close_daemon_slot(slot);
            g_daemon_slots[i] = nullptr;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Callers pass idle slots or one whose start failed. The object is deleted here, so a request
// still holding it would be left with a dangling pointer.
void close_daemon_slot(CDaemonSlot* slot) {
    if (!slot)
        return;
    slot->busy.store(true);
    // Closing its standard input tells the runtime to end; it is not killed.
    platform::close_fd(slot->input_pipe);
    platform::close_fd(slot->output_pipe);
    slot->process = 0;
    delete slot;
}

void maintain_daemon_pool() {
    g_shutdown_mode = false;
    std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
    const std::uint32_t now = platform::tick_count();
    const std::uint32_t max_age = max_age_ms();
    for (CDaemonSlot*& slot : g_daemon_slots) {
        if (slot && !slot->busy.load(std::memory_order_acquire) &&
            (slot->dead || static_cast<std::uint32_t>(now - slot->start_time) >= max_age)) {
            close_daemon_slot(slot);
            slot = nullptr;
        }
    }
    std::int32_t live = 0;
    std::int32_t spare = 0;
    for (CDaemonSlot* slot : g_daemon_slots) {
        if (slot && !slot->dead) {
            ++live;
            if (is_spare(*slot, now))
                ++spare;
        }
    }
    // With a minimum of 2, one spare wanted and a maximum of 5, two working processes lead to one
    // start, giving 3 live and 1 spare.
    while ((live < g_min_sessions || spare < g_idle_sessions) && live < g_max_sessions) {
        start_locked(g_default_company);
        // The counters rise even when the start failed, so the loop ends and a later pass tries
        // again.
        ++live;
        ++spare;
    }
    while (live > g_min_sessions && spare > g_idle_sessions) {
        // Processes serving a ping count as spare but are busy, so there may be none to stop.
        if (stop_idle_daemon_process() < 0)
            break;
        --live;
        --spare;
    }
}

void stop_all_daemon_processes() {
    g_shutdown_mode = true;
    for (;;) {
        bool waiting = false;
        {
            // The lock is held for one scan and not during the sleep, so requests blocked in
            // acquire_daemon_process can go on and see the shutdown mode. A scan ends at the first
            // busy slot; slots above it are closed by a later one.
            std::lock_guard<std::recursive_mutex> lock(g_pool_lock);
            for (CDaemonSlot*& slot : g_daemon_slots) {
                if (!slot)
                    continue;
                if (slot->busy.load(std::memory_order_acquire)) {
                    waiting = true;
                    break;
                }
                close_daemon_slot(slot);
                slot = nullptr;
            }
        }
        if (!waiting)
            return;
        platform::sleep_ms(100);
    }
}

bool find_runtime_window(std::uint32_t process_id) {
    return platform::ProcessWindow::Find(platform::state::SystemRoot(), kWindowClass, process_id);
}

platform::WinError post_runtime_window_message(std::uint32_t process_id, std::uint32_t message,
                                               std::uint32_t wparam, std::uint32_t lparam) {
    return platform::ProcessWindow::Post(platform::state::SystemRoot(), kWindowClass, process_id,
                                         message, wparam, lparam);
}
