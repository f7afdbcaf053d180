// A blocking HTTP/1.x client over a plain TCP socket for the tests and the
// benchmarks of the daemon's HTTP servers: sends the exact bytes a test
// writes and reads replies by their Content-Length, each wait with a time
// limit, so a test never hangs on a server that does not answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HttpReply {
    std::string head; // the status line and the fields, up to and without the blank line
    std::string body;
    int status = 0;

    // The value of the first field of this name (compared ignoring case), or
    // empty.
    std::string Field(const std::string& name) const;
    // The head and the body as they came.
    std::string Raw() const { return head + "\r\n\r\n" + body; }
};

// A request's bytes: "METHOD target version", the fields ("Name: value"
// each), a blank line, and the body with its Content-Length when it has one.
std::string HttpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::string>& fields = {},
                        const std::string& version = "HTTP/1.1", const std::string& body = "");

class HttpTestClient {
public:
    static constexpr int kWaitMs = 15000;

    // Connects to the address (IPv4 or IPv6 text) and port.
    explicit HttpTestClient(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // The connect's error number (0 when connected).
    int ConnectError() const { return connect_error_; }
    std::uint16_t LocalPort() const;
    void Close();

    bool Send(const std::string& bytes);
    // Reads one reply; false on a closed connection, an error or when nothing
    // complete came within the wait.
    bool Read(HttpReply& reply, int wait_ms = kWaitMs);
    // Sends a request and reads its reply.
    bool Exchange(const std::string& request, HttpReply& reply, int wait_ms = kWaitMs);
    // True when the server closed the connection within the wait (end of
    // stream or reset) without sending anything more.
    bool WaitClosed(int wait_ms = kWaitMs);

private:
    // Reads more bytes into pending_; false on end of stream, error or time-out.
    bool Fill(int wait_ms);

    int fd_ = -1;
    int connect_error_ = 0;
    std::string pending_;
};
