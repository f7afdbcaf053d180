// The sessions' time limit (cut to 300 ms here) in the test process: silent
// connections end quietly, also while the protocol is detected; a response
// write to a peer that never reads fails with timed out; a peer that resets
// the connection during a write leaves no log line.
#include "http_listener.h"

#include "support/child_process.h"
#include "support/http_server_env.h"
#include "support/http_test_client.h"

#include <boost/asio/error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>

namespace {

// A reply far larger than what the socket buffers of both ends hold.
constexpr char kBigReply[] = "<request xmlns=\"urn:skarvel\" mode=\"big\" size=\"12000000\"/>";

class HttpTimeLimits : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        set_http_session_time_limit(std::chrono::milliseconds(300));
        StartServer();
    }
};

// A client socket that can read without parsing and end with a reset.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return connected_; }
    std::uint16_t LocalPort() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until at least `bytes` came; false on the end or after the wait.
    bool ReadAtLeast(std::size_t bytes, int wait_ms = 30000) {
        std::size_t got = 0;
        char buffer[65536];
        while (got < bytes) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0)
                return false;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads everything the server still sends; true when it closed (end of
    // stream or reset) within the wait.
    bool DrainUntilClosed(int wait_ms = 30000) {
        char buffer[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0)
                return false;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
    }
    // Closes with a reset instead of an orderly end.
    void Reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST_F(HttpTimeLimits, SilentConnectionsAreClosedQuietly) {
    struct Case {
        const char* what;
        std::string before; // a complete request answered first, or empty
        std::string then;   // bytes sent after it, then nothing more
    };
    const Case cases[] = {
        {"nothing sent: closed during detection", "", ""},
        {"idle after a response", HttpRequest("GET", "/web"), ""},
        {"half a request head", "", "POST /web HTTP/1.1\r\nContent-Le"},
        {"half a body", "", "POST /web HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestClient client(port_);
        ASSERT_TRUE(client.Connected());
        if (!c.before.empty()) {
            HttpReply reply;
            ASSERT_TRUE(client.Exchange(c.before, reply));
        }
        if (!c.then.empty()) {
            ASSERT_TRUE(client.Send(c.then));
        }
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

TEST_F(HttpTimeLimits, AWriteToAPeerThatNeverReadsTimesOut) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(HttpRequest("POST", "/web", {}, "HTTP/1.1", kBigReply)));
    EXPECT_TRUE(WaitForError(SessionFailure("write response", client.LocalPort(),
                                            boost::asio::error::timed_out)));
    EXPECT_TRUE(client.DrainUntilClosed());
    EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(HttpTimeLimits, APeerThatResetsDuringAWriteLeavesNoLogLine) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    // HTTP/1.0: no read is outstanding while the response is written.
    ASSERT_TRUE(client.Send(HttpRequest("POST", "/web", {}, "HTTP/1.0", kBigReply)));
    ASSERT_TRUE(client.ReadAtLeast(65536)) << "the response is being written";
    client.Reset();
    // A write left hanging would be reported after the time limit: wait a
    // few times that long.
    EXPECT_FALSE(WaitUntil([&] { return !Errors().empty(); }, 1500))
        << testing::PrintToString(Errors());
}

} // namespace
