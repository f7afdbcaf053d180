/*
 * Runs the daemon's HTTP service inside the test process, with two threads on the network context
 * and ten on the worker context. SetUp prepares the style sheet, the pool and the service;
 * StartServer opens the listener and then starts the threads. Tests send documents that can name a
 * gate file, and open the gate to let the job go on. Errors logged on any thread are collected
 * under a lock for the test to read. TearDown depends on a strict order, since threads and guards
 * refer to the service.
 */
#include "support/http_server_env.h"

#include "daemon_config.h"
#include "daemon_pool.h"
#include "event_log.h"
#include "http_listener.h"

#include "dorvex.h"

#include "support/child_process.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

struct HttpServerTest::Server {
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Members are destroyed in reverse order, so the service, declared first, outlives the guards
    // that refer to its contexts.
    CDorvex service;
    std::optional<Guard> network_guard;
    std::optional<Guard> worker_guard;
    std::vector<std::thread> network_threads;
    std::vector<std::thread> worker_threads;
};

HttpServerTest::HttpServerTest() = default;
// Defined here because destroying server_ needs the complete Server type.
HttpServerTest::~HttpServerTest() = default;

void HttpServerTest::SetUp() {
    RuntimeTest::SetUp();
    const std::string sheet = (dir_ / "copy.xsl").string();
    std::ofstream(sheet, std::ios::binary) << kCopySheet;
    g_xsl_script_path = sheet;
    Pool(0, 0, 10);
    server_ = std::make_unique<Server>();
    // The service object takes the event-log sink; the test wants it back.
    set_event_log_sink([this](const char* message, std::uint16_t type, std::uint32_t) {
        if (type != kEventError)
            return;
        // The sink can be called on a server thread while the test reads the list, so both sides
        // take this lock.
        std::lock_guard<std::mutex> lock(events_lock_);
        errors_.push_back(message);
    });
}

void HttpServerTest::StartServer(boost::asio::ssl::context* tls) {
    CDorvex& service = server_->service;
    // Port 0 lets the system choose a free port, and the return value is the one to connect to, or
    // 0 on failure.
    port_ = start_listener(service.network_io(), tls, service, "127.0.0.1", 0);
    ASSERT_NE(port_, 0);
    StartThreads();
}

void HttpServerTest::StartThreads() {
    CDorvex& service = server_->service;
    // The guards come before the threads because run() returns at once when a context has no work,
    // which would end the threads before the first request.
    server_->network_guard.emplace(service.network_io().get_executor());
    server_->worker_guard.emplace(service.worker_io().get_executor());
    for (int i = 0; i < 2; ++i)
        server_->network_threads.emplace_back([&service] { service.network_io().run(); });
    for (int i = 0; i < 10; ++i)
        server_->worker_threads.emplace_back([&service] { service.worker_io().run(); });
}

CDorvex& HttpServerTest::Service() {
    return server_->service;
}

void HttpServerTest::TearDown() {
    // Jobs still at a runtime finish once their gates are open and the
    // processes stop; then the workers run dry and the network stops.
    for (const std::string& gate : gates_)
        OpenGate(gate);
    stop_all_daemon_processes();
    // Without its guard, the worker context's run() returns once the queued jobs are done, so
    // joining waits for them instead of dropping them. The network is still running meanwhile for
    // whatever they send.
    server_->worker_guard.reset();
    for (std::thread& thread : server_->worker_threads)
        thread.join();
    server_->network_guard.reset();
    // Dropping the guard is not enough here, since a pending accept or an open connection would
    // keep run() going; stop() abandons them.
    server_->service.network_io().stop();
    for (std::thread& thread : server_->network_threads)
        thread.join();
    // The thread functions hold a reference to the service, so it is destroyed only after every
    // thread has been joined.
    server_.reset();
    // The time limit outlives the fixture, so it is set back for the next test in this process.
    set_http_session_time_limit(std::chrono::seconds(15));
    ::unsetenv("FAKE_RUNTIME_LOG_TEXT");
    RuntimeTest::TearDown();
}

std::string HttpServerTest::Document(const std::string& token, const std::string& mode,
                                     const std::string& gate) {
    // Values go in unescaped, so they must not hold quotes or other XML markup. With only the
    // token "a", the result is <request xmlns="urn:skarvel" token="a"/>.
    std::string text = "<request xmlns=\"urn:skarvel\" token=\"" + token + "\"";
    if (!mode.empty())
        text += " mode=\"" + mode + "\"";
    if (!gate.empty())
        text += " gate=\"" + gate + "\"";
    return text + "/>";
}

std::string HttpServerTest::Gate(const std::string& name) {
    // Only the path is noted here; the file appears when OpenGate writes it. Keeping the path lets
    // TearDown open gates a test left closed, so that no job waits on them for good.
    gates_.push_back((dir_ / ("gate-" + name)).string());
    return gates_.back();
}

void HttpServerTest::OpenGate(const std::string& path) {
    std::ofstream(path) << "open";
}

std::vector<std::string> HttpServerTest::Errors() {
    std::lock_guard<std::mutex> lock(events_lock_);
    return errors_;
}

bool HttpServerTest::WaitForError(const std::string& message, int timeout_ms) {
    return WaitUntil(
        [&] {
            const std::vector<std::string> errors = Errors();
            return std::find(errors.begin(), errors.end(), message) != errors.end();
        },
        timeout_ms);
}

std::string HttpServerTest::SessionFailure(const std::string& step, std::uint16_t client_port,
                                           const boost::system::error_code& ec) {
    return "HTTP: failed to " + step + " (127.0.0.1:" + std::to_string(client_port) +
           ") with error " + ec.category().name() + ":" + std::to_string(ec.value()) + " (" +
           ec.message() + ")";
}
