// Dorvex, the daemon server: a service, a console program (-d) or a one-shot
// job (-b, -r, -_), as its command line says.
#include "daemon_hooks.h"
#include "daemon_request.h"
#include "dorvex.h"
#include "xml_instances.h"

#include <csignal>
#include <curl/curl.h>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // libcurl's global state is set up before any thread starts and released
    // after its last user has gone.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // So is the XML libraries' (their memory functions among it).
    install_xml_loader();
    install_daemon_hooks();
    int exit_code = 0;
    {
        CDorvex service;
        exit_code = service.ProcessCommandLine(argc, argv) ? 0 : 1;
    }
    curl_global_cleanup();
    return exit_code;
}
