// Runs the update server alone on one network thread, for tests that watch it
// from outside (its descriptors, its processor time): `update_server_host INI`.
// Log lines go to standard output; SIGINT or SIGTERM stops the server and ends
// the program with 0. A start-up failure ends it with 1.
#include "update_server.h"

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::signal(SIGPIPE, SIG_IGN);
    // Only the main thread takes the stop signals, in sigwait.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    boost::asio::io_context io;
    std::shared_ptr<void> server;
    try {
        server = start_update_server(io, argv[1]);
    } catch (const std::exception&) {
        return 1;
    }
    std::thread network([&io] { io.run(); });
    int signal = 0;
    sigwait(&stops, &signal);
    server.reset();
    io.stop();
    network.join();
    return 0;
}
