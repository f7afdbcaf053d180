/*
 * Runs the launcher with SIGPIPE ignored, so that writing to a closed pipe returns an error
 * instead of ending the process.
 */
#include "launcher.h"

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return launcher_main(argc, argv);
}
