#include "daemon_hooks.h"

#include "daemon_pool.h"
#include "update_server.h"

DaemonHooks g_daemon_hooks;

void install_daemon_hooks() {
    g_daemon_hooks.maintain_daemon_pool = maintain_daemon_pool;
    g_daemon_hooks.stop_all_daemon_processes = stop_all_daemon_processes;
    g_daemon_hooks.start_update_server = start_update_server;
}
