#include "daemon_hooks.h"

#include "daemon_pool.h"
#include "request_folder.h"
#include "timed_work.h"

DaemonHooks g_daemon_hooks;

void install_daemon_hooks() {
    g_daemon_hooks.maintain_daemon_pool = maintain_daemon_pool;
    g_daemon_hooks.stop_all_daemon_processes = stop_all_daemon_processes;
    g_daemon_hooks.scan_request_folder = scan_request_folder;
    g_daemon_hooks.run_timed_work = run_timed_work;
}
