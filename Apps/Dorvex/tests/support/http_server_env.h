// A fixture for the HTTP(S) listener in the test process: the daemon's
// runtime test environment (fake runtime processes through the pool, the copy
// style sheet), a service object whose network and worker io_contexts run on
// threads of the test, and the listener on a free loopback port. Events are
// collected under a lock, since the sessions log from the network threads.
#pragma once

#include "support/runtime_test_env.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

class CDorvex;

class HttpServerTest : public RuntimeTest {
protected:
    HttpServerTest();
    ~HttpServerTest() override;
    void SetUp() override;
    void TearDown() override;

    // Starts the listener (with the TLS context when given) and the threads.
    void StartServer(boost::asio::ssl::context* tls = nullptr);
    // Starts only the network and worker threads.
    void StartThreads();
    // The service object whose io_contexts the threads run.
    CDorvex& Service();

    // A request document for the fake runtime: the token comes back in its
    // echo; mode and gate choose what the runtime does (see fake_runtime).
    static std::string Document(const std::string& token, const std::string& mode = "",
                                const std::string& gate = "");
    // A gate file in the test folder: the runtime waits for it until OpenGate.
    std::string Gate(const std::string& name);
    void OpenGate(const std::string& path);

    std::vector<std::string> Errors();
    // Waits until the error was logged; false after the deadline.
    bool WaitForError(const std::string& message, int timeout_ms = 30000);
    // The line a session's failure logs for this client port.
    static std::string SessionFailure(const std::string& step, std::uint16_t client_port,
                                      const boost::system::error_code& ec);

    std::uint16_t port_ = 0;

private:
    // The service object, its io_contexts' threads and their work guards.
    struct Server;
    std::unique_ptr<Server> server_;
    std::mutex events_lock_;
    std::vector<std::string> errors_;
    std::vector<std::string> gates_;
};
