// ORVS, the database manager server: a service, a console program (-d) or a
// faceless program (-f), or one of the service actions (-i, -u, -s, -e), as
// its command line says. Exit code 0 on success, 1 when the action or the
// server's run failed.
#include "orvs.h"

#include <csignal>

#include <sys/resource.h>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Each client session holds a socket and an I/O context of its own (a few
    // descriptors): allow as many descriptors as the system lets this process
    // have, so the number of clients is not capped by the default soft limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    orvs::COrvs server;
    return server.ProcessCommandLine(argc, argv) ? 0 : 1;
}
