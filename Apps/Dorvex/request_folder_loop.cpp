#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"

#include <algorithm>
#include <chrono>
#include <thread>

std::atomic<bool> g_stop_requested{false};

namespace {

// Waits for the wake event at most wait_ms; true when it is signalled. A stop
// that was asked for before the wait ends it at once (the wake-up may have
// come before the event existed). Without a usable event the wait polls the
// stop flag, so that the loop neither spins nor misses a stop.
bool WaitForWakeUp(std::uint32_t wait_ms) {
    if (g_stop_requested)
        return false;
    if (g_wake_event && g_wake_event->valid())
        return g_wake_event->Wait(wait_ms);
    using std::chrono::milliseconds;
    const auto end = std::chrono::steady_clock::now() + milliseconds(wait_ms);
    while (!g_stop_requested && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(std::min<std::uint32_t>(wait_ms, 100)));
    return false;
}

} // namespace

void CDaemonCore::watch_request_folder() {
    const DaemonHooks& hooks = g_daemon_hooks;
    for (;;) {
        // Loop start (and every restart): a first pass, not woken.
        RequestFolderPass pass;
        bool woken = false;
        for (;;) {
            pass.wait_ms = idle_timeout_ms();
            pass.restart = false;
            if (woken) {
                // Woken by the event (a stop, or a runtime process was taken):
                // the pool is refilled; the folders wait for the next pass.
                if (g_wake_event)
                    g_wake_event->Reset();
                if (hooks.maintain_daemon_pool)
                    hooks.maintain_daemon_pool();
            } else if (hooks.scan_request_folder) {
                hooks.scan_request_folder(pass);
            }
            if (hooks.run_timed_work)
                hooks.run_timed_work(pass);
            if (pass.restart && !g_stop_requested)
                break;
            woken = WaitForWakeUp(pass.wait_ms);
            if (g_stop_requested) {
                if (hooks.stop_all_daemon_processes)
                    hooks.stop_all_daemon_processes();
                return;
            }
        }
    }
}
