// post_to_daemon against a bare libcurl POST of the same document to the same
// small HTTP server in this process (one connection per post, as both make
// it), for a one-shot document and for a 2 MiB request. items_per_second is
// posts per second.
#include "daemon_post.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Answers every request with 200 "ok" and closes the connection.
class TinyServer {
public:
    TinyServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the system picks a free one at bind; getsockname then fills
        // addr with the port that Url needs.
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because Serve uses fd_ at once and the socket must already be listening.
        thread_ = std::thread([this] { Serve(); });
    }
    ~TinyServer() {
        // Set before the shutdown: that makes the blocked accept4 fail, and the loop then has to
        // find stop_ true to end. Without the shutdown the join would wait for another connection.
        // The descriptor is closed after the join, when the thread no longer uses it.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }

private:
    void Serve() {
        std::string data;
        char buffer[65536];
        while (!stop_) {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            const int on = 1;
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            data.clear();
            // npos means the end of the headers has not been seen; no size reaches it, so reading
            // goes on until the real total is known.
            std::size_t need = std::string::npos;
            for (;;) {
                const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                data.append(buffer, static_cast<std::size_t>(n));
                const std::size_t head = data.find("\r\n\r\n");
                if (need == std::string::npos && head != std::string::npos) {
                    // The name is matched with exactly this spelling, and 16 is its length with
                    // the colon and space. If it is absent the body counts as empty. With the
                    // blank line found at 150 and a length of 200, need becomes 150 + 4 + 200 =
                    // 354.
                    const std::size_t at = data.find("Content-Length: ");
                    const std::size_t length =
                        at == std::string::npos ? 0
                                                : std::strtoul(data.c_str() + at + 16, nullptr, 10);
                    need = head + 4 + length;
                }
                if (data.size() >= need)
                    break;
            }
            // One byte less than sizeof is sent, leaving out the terminating null; the declared
            // length of 2 is the "ok" both benchmarks check for.
            static const char kReply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            ::send(conn, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            ::close(conn);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Set only while the benchmarks run, since the registered functions have no parameter to receive
// the server through.
TinyServer* g_server = nullptr;

// Pads to exactly size bytes: the closing tag with its line end takes 12 and the opening text 54,
// so 200 gets 134 'x'. Sizes under 66 cannot be met.
std::string Document(std::size_t size) {
    std::string text = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n<request>";
    while (text.size() < size - 12)
        text += 'x';
    return text + "</request>\r\n";
}

void BM_PostToDaemon(benchmark::State& state) {
    const std::string text = Document(static_cast<std::size_t>(state.range(0)));
    const std::string url = g_server->Url();
    for (auto _ : state) {
        std::string reply;
        if (post_to_daemon(url, text, &reply) != 200 || reply != "ok") {
            state.SkipWithError("post failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// curl takes any return value other than the number of bytes offered as a write error and aborts
// the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t items, void* out) {
    static_cast<std::string*>(out)->append(data, size * items);
    return size * items;
}

void BM_BareCurlPost(benchmark::State& state) {
    const std::string text = Document(static_cast<std::size_t>(state.range(0)));
    const std::string url = g_server->Url();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/xml; charset=ISO-8859-1");
    headers = curl_slist_append(headers, "Connection: close");
    // An empty value removes the header. With it, curl would hold back a large body waiting for a
    // "100 Continue" that TinyServer does not send.
    headers = curl_slist_append(headers, "Expect:");
    for (auto _ : state) {
        std::string reply;
        // A new handle for each post keeps curl from reusing a connection, and its setup counts in
        // the measured time.
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // curl keeps only the pointer, so text has to outlive the transfer; the size is given
        // separately below.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        long status = 0;
        const CURLcode rc = curl_easy_perform(easy);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
        if (rc != CURLE_OK || status != 200 || reply != "ok") {
            state.SkipWithError("post failed");
            break;
        }
    }
    // The handles refer to this list without copying it, so it is freed after the last one; the
    // break on failure leads here too.
    curl_slist_free_all(headers);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Arguments are document sizes: 200 bytes and 2 << 20 = 2097152. Real time is used because much of
// a post is spent waiting for the server thread, which the CPU time of the calling thread would
// leave out.
BENCHMARK(BM_BareCurlPost)->Arg(200)->Arg(2 << 20)->UseRealTime();
BENCHMARK(BM_PostToDaemon)->Arg(200)->Arg(2 << 20)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Done before TinyServer starts its thread, as curl's global setup is best run while the
    // process has a single thread.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    {
        // The inner block ends the server thread before the library and curl are shut down.
        TinyServer server;
        g_server = &server;
        benchmark::RunSpecifiedBenchmarks();
        g_server = nullptr;
    }
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
