#include "support/http_server_env.h"

#include "daemon_config.h"
#include "daemon_pool.h"
#include "event_log.h"
#include "http_listener.h"

#include "support/child_process.h"

#include <algorithm>
#include <fstream>

void HttpServerTest::SetUp() {
    RuntimeTest::SetUp();
    const std::string sheet = (dir_ / "copy.xsl").string();
    std::ofstream(sheet, std::ios::binary) << kCopySheet;
    g_xsl_script_path = sheet;
    Pool(0, 0, 10);
    service_ = std::make_unique<CDorvex>();
    // The service object takes the event-log sink; the test wants it back.
    set_event_log_sink([this](const char* message, std::uint16_t type, std::uint32_t) {
        if (type != kEventError)
            return;
        std::lock_guard<std::mutex> lock(events_lock_);
        errors_.push_back(message);
    });
}

void HttpServerTest::StartServer(boost::asio::ssl::context* tls) {
    port_ = start_listener(service_->network_io(), tls, *service_, "127.0.0.1", 0);
    ASSERT_NE(port_, 0);
    StartThreads();
}

void HttpServerTest::StartThreads() {
    network_guard_.emplace(service_->network_io().get_executor());
    worker_guard_.emplace(service_->worker_io().get_executor());
    for (int i = 0; i < 2; ++i)
        network_threads_.emplace_back([this] { service_->network_io().run(); });
    for (int i = 0; i < 10; ++i)
        worker_threads_.emplace_back([this] { service_->worker_io().run(); });
}

void HttpServerTest::TearDown() {
    // Jobs still at a runtime finish once their gates are open and the
    // processes stop; then the workers run dry and the network stops.
    for (const std::string& gate : gates_)
        OpenGate(gate);
    stop_all_daemon_processes();
    worker_guard_.reset();
    for (std::thread& thread : worker_threads_)
        thread.join();
    network_guard_.reset();
    service_->network_io().stop();
    for (std::thread& thread : network_threads_)
        thread.join();
    service_.reset();
    set_http_session_time_limit(std::chrono::seconds(15));
    ::unsetenv("FAKE_RUNTIME_LOG_TEXT");
    RuntimeTest::TearDown();
}

std::string HttpServerTest::Document(const std::string& token, const std::string& mode,
                                     const std::string& gate) {
    std::string text = "<request xmlns=\"urn:skarvel\" token=\"" + token + "\"";
    if (!mode.empty())
        text += " mode=\"" + mode + "\"";
    if (!gate.empty())
        text += " gate=\"" + gate + "\"";
    return text + "/>";
}

std::string HttpServerTest::Gate(const std::string& name) {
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
