#include "daemon_hooks.h"

DaemonHooks g_daemon_hooks;

void install_daemon_hooks() {
    // No part behind a hook is built yet: every hook stays empty.
}
