// ORVS, the database manager server: a service, a console program (-d) or a
// faceless program (-f), or one of the service actions (-i, -u, -s, -e), as
// its command line says. Exit code 0 on success, 1 when the action or the
// server's run failed.
#include "orvs.h"

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    orvs::COrvs server;
    return server.ProcessCommandLine(argc, argv) ? 0 : 1;
}
