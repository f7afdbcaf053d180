/*
 * Runs an update server inside the test process and talks to it over loopback. SetUp sends logged
 * events into events_ under events_mutex_ and picks port_; StartServer then writes the ini, builds
 * the server on io_ and only afterwards starts the threads that run it. The event readers copy
 * under the same lock, so a test can look at results while the network threads go on logging.
 */
#include "support/update_server_env.h"

#include "event_log.h"
#include "update_server.h"

#include "support/child_process.h"
#include "support/free_port.h"

void UpdateServerTest::SetUp() {
    DaemonTest::SetUp();
    set_event_log_sink([this](const char* message, std::uint16_t type, std::uint32_t id) {
        std::lock_guard lock(events_mutex_);
        events_.push_back({message, type, id});
    });
    port_ = FreePort();
    ASSERT_NE(port_, 0);
}

void UpdateServerTest::TearDown() {
    // The network threads use the event sink and this fixture's members, so they are joined before
    // the base class takes its environment down.
    StopServer();
    DaemonTest::TearDown();
}

bool UpdateServerTest::StartServer(const std::string& server_lines, unsigned threads) {
    // UpdatePort follows the caller's lines directly, so those must end with their own line break.
    const std::string ini =
        WriteIni("[Server]\r\n" + server_lines + "UpdatePort=" + std::to_string(port_) + "\r\n");
    try {
        server_ = start_update_server(io_, ini);
    } catch (const std::exception&) {
        return false;
    }
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
    return true;
}

void UpdateServerTest::StopServer() {
    server_.reset();
    // Makes every run() return even with handlers pending; without it the joins below could wait
    // on them.
    io_.stop();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

std::string UpdateServerTest::InstallerPost(const std::string& target, const std::string& cookie,
                                            const std::string& version) {
    std::vector<std::string> fields = {kInstallerAgent};
    if (!cookie.empty())
        fields.push_back("Cookie: " + cookie);
    return HttpRequest("POST", target, fields, version);
}

std::string UpdateServerTest::Prepare() {
    HttpTestClient client(port_);
    HttpReply reply;
    if (!client.Exchange(InstallerPost("/prepare"), reply) || reply.status != 200)
        return {};
    const std::string cookie = reply.Field("Set-Cookie");
    // Drops the 11 characters of the prefix: "session_id=ab12" gives "ab12".
    return cookie.rfind("session_id=", 0) == 0 ? cookie.substr(11) : std::string();
}

std::string UpdateServerTest::Remote(const HttpTestClient& client) {
    return "[::ffff:127.0.0.1]:" + std::to_string(client.LocalPort());
}

void UpdateServerTest::ClearEvents() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
}

std::vector<RecordedEvent> UpdateServerTest::Events() {
    std::lock_guard lock(events_mutex_);
    return events_;
}

std::vector<std::string> UpdateServerTest::Messages() {
    std::vector<std::string> messages;
    for (const RecordedEvent& event : Events())
        messages.push_back(event.message);
    return messages;
}

bool UpdateServerTest::WaitForMessage(const std::string& message, int timeout_ms) {
    // Each poll takes a fresh copy, so the lock is free between polls.
    return WaitUntil(
        [&] {
            for (const std::string& m : Messages())
                if (m == message)
                    return true;
            return false;
        },
        timeout_ms);
}
