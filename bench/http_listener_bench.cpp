// Requests through the daemon's HTTP(S) listener on 127.0.0.1 to the fake
// runtime (16 processes, 2 network and 16 worker threads), each client thread
// on one kept-alive connection, at 1, 16 and 64 connections, over plain HTTP
// and over TLS; TLS handshakes on new connections; against, in the same run,
// the web request handler called directly and the floor of a plain pipe round
// trip to one fake runtime process. Requests that the routing step answers at
// once (400) show the listener's own work. Requests relayed by a hub (the
// tests' fake hub) over the daemon's one hub connection, with 1 and 16 in
// flight, compare with the keep-alive connections at 1 and 16.
// items_per_second is requests (or handshakes) per second; latency_us is the
// mean time of one.
#include "daemon_config.h"
#include "daemon_core.h"
#include "dorvex.h"
#include "http_listener.h"
#include "online_id_table.h"
#include "runtime_bench_env.h"
#include "tls_context.h"
#include "websocket_session.h"

#include "fake_hub/fake_hub.h"
#include "support/company_files.h"

#include "platform/process.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace http = boost::beast::http;

constexpr int kRuntimeProcesses = 16;

std::uint16_t g_listener_port = 0;
std::string g_certificate; // the server's self-signed certificate, trusted by the clients
SSL_CTX* g_client_tls = nullptr;

// A blocking client on one connection, plain or TLS.
class Client {
public:
    explicit Client(bool tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(g_listener_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (tls) {
            ssl_ = SSL_new(g_client_tls);
            SSL_set_fd(ssl_, fd_);
            SSL_set_tlsext_host_name(ssl_, "localhost");
            SSL_set1_host(ssl_, "localhost");
            if (SSL_connect(ssl_) != 1)
                return;
        }
        ok_ = true;
    }
    ~Client() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool ok() const { return ok_; }

    // One request and its reply; true for the status with a body.
    bool Request(const std::string& request, const char* status_line) {
        if (!Write(request))
            return false;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return false;
        const std::size_t length_at = pending_.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > end)
            return false;
        const std::size_t total = end + 4 + std::strtoul(pending_.c_str() + length_at + 16, nullptr, 10);
        while (pending_.size() < total)
            if (!Fill())
                return false;
        const bool good = pending_.compare(0, 12, status_line) == 0 && total > end + 4;
        pending_.erase(0, total);
        return good;
    }

private:
    bool Write(const std::string& bytes) {
        if (ssl_)
            return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                   static_cast<int>(bytes.size());
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool Fill() {
        char buffer[16384];
        const long n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                            : ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
    std::string pending_;
};

template <typename Step> void Measure(benchmark::State& state, Step step) {
    time_steps(state, step);
    state.SetItemsProcessed(state.iterations());
}

void BM_PipeFloor(benchmark::State& state) {
    PipeRoundTrip pipe;
    if (!pipe.Start(kBenchRequest))
        state.SkipWithError("the fake runtime does not answer");
    Measure(state, [&] { return pipe.Run(); });
    pipe.Stop();
}
BENCHMARK(BM_PipeFloor)->UseRealTime();

void BM_HandleWebRequestDirect(benchmark::State& state) {
    WebRequest request{http::verb::post, "/web", 11};
    request.body() = kBenchRequest;
    Measure(state, [&] {
        WebResponse response;
        g_service->core().handle_web_request(request, response, "LOCAL");
        return response.result_int() == 200;
    });
}
BENCHMARK(BM_HandleWebRequestDirect)->Threads(1)->Threads(16)->UseRealTime();

const std::string kPost = "POST /web HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                          std::to_string(sizeof kBenchRequest - 1) + "\r\n\r\n" + kBenchRequest;
// Answered 400 by the routing step at once: the listener's own work alone.
const std::string kGet = "GET /web HTTP/1.1\r\nHost: bench\r\n\r\n";

void KeepAlive(benchmark::State& state, bool tls, const std::string& request,
               const char* status_line) {
    Client client(tls);
    if (!client.ok()) {
        state.SkipWithError("cannot connect");
        return;
    }
    Measure(state, [&] { return client.Request(request, status_line); });
}

void BM_HttpKeepAlive(benchmark::State& state) {
    KeepAlive(state, false, kPost, "HTTP/1.1 200");
}
BENCHMARK(BM_HttpKeepAlive)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

void BM_HttpsKeepAlive(benchmark::State& state) {
    KeepAlive(state, true, kPost, "HTTP/1.1 200");
}
BENCHMARK(BM_HttpsKeepAlive)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

void BM_HttpAnsweredAtOnce(benchmark::State& state) {
    KeepAlive(state, false, kGet, "HTTP/1.1 400");
}
BENCHMARK(BM_HttpAnsweredAtOnce)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

void BM_HttpsAnsweredAtOnce(benchmark::State& state) {
    KeepAlive(state, true, kGet, "HTTP/1.1 400");
}
BENCHMARK(BM_HttpsAnsweredAtOnce)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

// The hub side: each benchmark thread keeps one request in flight on the
// hub's one connection and waits for the response with its Ostrel-Id.
class HubClient {
public:
    explicit HubClient(FakeHub& hub) : hub_(hub) {
        hub_.OnMessage([this](int, std::string&& message) {
            const std::size_t at = message.find("\r\nOstrel-Id: ");
            const int id = at == std::string::npos ? 0 : std::atoi(message.c_str() + at + 13);
            std::lock_guard<std::mutex> guard(lock_);
            answered_[id] = message.compare(0, 12, "HTTP/1.1 200") == 0;
            changed_.notify_all();
        });
    }
    ~HubClient() { hub_.OnMessage(nullptr); }

    bool Request(int connection) {
        int id;
        {
            std::lock_guard<std::mutex> guard(lock_);
            id = ++last_id_;
        }
        hub_.Send(connection, "POST /web HTTP/1.1\r\nHost: hub\r\nOstrel-Id: " +
                                  std::to_string(id) + "\r\nContent-Length: " +
                                  std::to_string(sizeof kBenchRequest - 1) + "\r\n\r\n" +
                                  kBenchRequest);
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_for(guard, std::chrono::seconds(30),
                               [&] { return answered_.count(id) != 0; }))
            return false;
        const bool good = answered_[id];
        answered_.erase(id);
        return good;
    }

private:
    FakeHub& hub_;
    std::mutex lock_;
    std::condition_variable changed_;
    int last_id_ = 0;
    std::map<int, bool> answered_;
};

HubClient* g_hub_client = nullptr;

void BM_HubRelayed(benchmark::State& state) {
    if (g_hub_client == nullptr) {
        state.SkipWithError("the hub connection is not up");
        return;
    }
    Measure(state, [&] { return g_hub_client->Request(1); });
}
BENCHMARK(BM_HubRelayed)->Threads(1)->Threads(16)->UseRealTime();

void BM_TlsHandshake(benchmark::State& state) {
    Measure(state, [&] { return Client(true).ok(); });
}
BENCHMARK(BM_TlsHandshake)->Threads(1)->Threads(8)->UseRealTime();

bool RunOpenssl(const std::vector<std::string>& arguments) {
    platform::ProcessStart start;
    start.arguments = {"/usr/bin/openssl"};
    start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    std::uint32_t pid = 0;
    return platform::start_process(start, pid) == 0 && platform::wait_for_process(pid, 60000);
}

// A self-signed certificate for localhost, its key, DH parameters and the
// Dorvex.ini that names them; the clients trust the certificate.
std::string PrepareTls(const std::string& folder) {
    g_certificate = folder + "/server.pem";
    const std::string key = folder + "/server.key";
    const std::string dh = folder + "/dh.pem";
    RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", g_certificate, "-days", "2", "-subj",
                "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    RunOpenssl({"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out",
                dh});
    const std::string ini = folder + "/Dorvex.ini";
    std::ofstream(ini) << "[Server]\r\nCertFile=" << g_certificate << "\r\nKeyFile=" << key
                       << "\r\nParamFile=" << dh << "\r\n";
    // The daemon's hub connection trusts it too.
    ::setenv("SSL_CERT_FILE", g_certificate.c_str(), 1);
    g_client_tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(g_client_tls, g_certificate.c_str(), nullptr);
    SSL_CTX_set_verify(g_client_tls, SSL_VERIFY_PEER, nullptr);
    return ini;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::string folder = set_up_runtime_pool({kRuntimeProcesses, 0, kRuntimeProcesses, 30});
    const std::string ini = PrepareTls(folder);
    int status = 0;
    {
        CDorvex service; // g_service points to it
        const std::shared_ptr<boost::asio::ssl::context> tls = create_tls_context(ini);
        g_listener_port = tls ? start_listener(service.network_io(), tls.get(), service, "127.0.0.1", 0) : 0;
        if (g_listener_port == 0) {
            status = 1;
        } else {
            auto network_guard = boost::asio::make_work_guard(service.network_io());
            auto worker_guard = boost::asio::make_work_guard(service.worker_io());
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i)
                threads.emplace_back([&] { service.network_io().run(); });
            for (int i = 0; i < kRuntimeProcesses; ++i)
                threads.emplace_back([&] { service.worker_io().run(); });
            // The hub with its own certificate; one company logs in.
            FakeHub hub(g_certificate, folder + "/server.key");
            WriteCompanySystemFile(folder, 1, "00000011", "PASS0001");
            service.online_ids().set_folder(folder + "/");
            service.online_ids().load_online_ids();
            start_hub_connection(service.network_io(), *tls, service, "localhost",
                                 std::to_string(hub.port()));
            HubClient hub_client(hub);
            if (hub.WaitForHandshakes(1))
                g_hub_client = &hub_client;
            benchmark::RunSpecifiedBenchmarks();
            g_hub_client = nullptr;
            worker_guard.reset();
            service.worker_io().stop();
            service.network_io().stop();
            for (std::thread& thread : threads)
                thread.join();
        }
    }
    SSL_CTX_free(g_client_tls);
    tear_down_runtime_pool(folder);
    benchmark::Shutdown();
    return status;
}
