// Dorvex, the daemon server: a service, a console program (-d) or a one-shot
// job (-b, -r, -_), as its command line says.
#include "daemon_hooks.h"
#include "dorvex.h"

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    install_daemon_hooks();
    CDorvex service;
    return service.ProcessCommandLine(argc, argv) ? 0 : 1;
}
