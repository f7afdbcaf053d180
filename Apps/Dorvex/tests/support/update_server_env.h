// A fixture for the update server in the test process: the daemon's test
// environment (a fresh folder with Dorvex.ini), a temporary state folder for
// the service manager, a free update port, and the server running on an
// io_context served by threads of the test. Events are collected under a lock,
// since the server logs from its network threads.
#pragma once

#include "support/daemon_test_env.h"
#include "support/http_test_client.h"
#include "support/temp_sysroot.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The installer's User-Agent field.
inline const std::string kInstallerAgent = "User-Agent: Zdayzfvj Rgfwxkjvv";

class UpdateServerTest : public DaemonTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes Dorvex.ini (the given lines of section [Server], then
    // UpdatePort=port_, which a port among the lines overrides) and starts the update server with
    // that many network threads. False when the start-up threw (it has logged why).
    bool StartServer(const std::string& server_lines = "", unsigned threads = 2);
    // Releases the server (which stops it) while the threads run, then stops
    // the io_context and joins them. Nothing when it is not started.
    void StopServer();

    // A POST with the installer's User-Agent (and the cookie when given).
    static std::string InstallerPost(const std::string& target, const std::string& cookie = "",
                                     const std::string& version = "HTTP/1.1");
    // POST /prepare on a connection of its own; the session id it got, or
    // empty.
    std::string Prepare();

    void ClearEvents();
    // How the server's log names a client connected over IPv4 loopback.
    static std::string Remote(const HttpTestClient& client);

    // The event messages so far.
    std::vector<std::string> Messages();
    // The events so far.
    std::vector<RecordedEvent> Events();
    // Waits until an event with this message was logged.
    bool WaitForMessage(const std::string& message, int timeout_ms = 10000);

    TempSysroot sysroot_;
    std::uint16_t port_ = 0;
    boost::asio::io_context io_;
    std::shared_ptr<void> server_;
    std::vector<std::thread> threads_;

private:
    std::mutex events_mutex_;
};
