// The update server's /prepare over one keep-alive connection (a new session
// id, its log line, the JSON body and the cookie), against the floor of a
// minimal Beast server that echoes each request's body over the same kind of
// connection. Both run in one program, each on one server thread, with the
// same blocking client; items per second are requests answered.
//
// The daemon's log lines go to standard output, which is sent to /dev/null
// while the benchmarks run; the report goes to standard error.
#include "update_server.h"

#include "support/free_port.h"
#include "support/http_test_client.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

const std::string kPrepare =
    HttpRequest("POST", "/prepare", {"User-Agent: Zdayzfvj Rgfwxkjvv", "Host: localhost"});

// A minimal Beast server: one blocking thread that serves one connection at a
// time, answering every request with 200 and the request's body.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~EchoServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR); // ends the blocking accept
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    void Serve() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error)
                return;
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> request;
                http::read(socket, buffer, request, error);
                if (error)
                    break;
                http::response<http::string_body> response{http::status::ok, request.version()};
                response.set(http::field::content_type, "text/plain");
                response.keep_alive(request.keep_alive());
                response.body() = std::move(request.body());
                response.prepare_payload();
                http::write(socket, response, error);
                if (error || !response.keep_alive())
                    break;
            }
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The update server on one network thread, with its Dorvex.ini in a folder of
// its own.
class UpdateServer {
public:
    UpdateServer() : port_(FreePort()) {
        folder_ =
            std::filesystem::temp_directory_path() / ("update_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        const std::string ini = (folder_ / "Dorvex.ini").string();
        std::ofstream(ini) << "[Server]\r\nUpdatePort=" << port_ << "\r\n";
        server_ = start_update_server(io_, ini);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~UpdateServer() {
        server_.reset();
        io_.stop();
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::uint16_t Port() const { return port_; }

private:
    std::uint16_t port_;
    std::filesystem::path folder_;
    net::io_context io_;
    std::shared_ptr<void> server_;
    std::thread thread_;
};

void RunRequests(benchmark::State& state, std::uint16_t port) {
    HttpTestClient client(port);
    if (!client.Connected()) {
        state.SkipWithError("cannot connect");
        return;
    }
    HttpReply reply;
    for (auto _ : state) {
        if (!client.Exchange(kPrepare, reply) || reply.status != 200) {
            state.SkipWithError("no reply");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UpdateServerPrepare(benchmark::State& state) {
    UpdateServer server;
    RunRequests(state, server.Port());
}
BENCHMARK(BM_UpdateServerPrepare)->UseRealTime();

void BM_BeastEchoFloor(benchmark::State& state) {
    EchoServer server;
    RunRequests(state, server.Port());
}
BENCHMARK(BM_BeastEchoFloor)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
