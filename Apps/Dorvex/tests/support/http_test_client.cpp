/*
 * Builds request bytes, sends them over one blocking TCP socket and cuts replies out of the
 * received stream. What arrives collects in pending_: Fill appends to it, and Read takes one whole
 * reply off its front and leaves the rest, so replies that came together are read one by one. A
 * descriptor of -1 stands for no connection, and sending, reading and waiting then report failure
 * at once.
 */
#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

std::string HttpReply::Field(const std::string& name) const {
    // Starting from the first line break skips the status line.
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string text = head.substr(start, end == std::string::npos ? end : end - start);
        const std::size_t colon = text.find(':');
        // Comparing the colon's position with the name's length first keeps a name from matching a
        // longer one: "Content" does not match "Content-Length: 5".
        if (colon == name.size() && ::strncasecmp(text.c_str(), name.c_str(), colon) == 0) {
            std::size_t value = colon + 1;
            while (value < text.size() && text[value] == ' ')
                ++value;
            return text.substr(value);
        }
        line = end;
    }
    return {};
}

std::string HttpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::string>& fields, const std::string& version,
                        const std::string& body) {
    std::string request = method + " " + target + " " + version + "\r\n";
    for (const std::string& field : fields)
        request += field + "\r\n";
    if (!body.empty())
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Each field already ends its own line, so this line break makes the blank line that ends the
    // head.
    return request + "\r\n" + body;
}

HttpTestClient::HttpTestClient(std::uint16_t port, const std::string& address) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // The text's form picks the family: inet_pton gives 1 for a valid address alone, so a host
    // name ends in EINVAL without a socket being made.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        connect_error_ = EINVAL;
        return;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
        // The error number is taken before Close, whose own system call could change errno.
        connect_error_ = errno;
        Close();
        return;
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

HttpTestClient::~HttpTestClient() {
    Close();
}

void HttpTestClient::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting the descriptor makes a second Close, such as the destructor's, do nothing instead
    // of closing a number that may have been reused.
    fd_ = -1;
}

std::uint16_t HttpTestClient::LocalPort() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

bool HttpTestClient::Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // send may take a part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; otherwise SIGPIPE would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

bool HttpTestClient::Fill(int wait_ms) {
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // A wait of 0 still picks up bytes that are already there.
    if (::poll(&p, 1, wait_ms) <= 0)
        return false;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool HttpTestClient::Read(HttpReply& reply, int wait_ms) {
    // One deadline covers head and body together, so a server that trickles bytes cannot stretch
    // the wait with each of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    const auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        // A negative time would make poll wait without limit, so a passed deadline becomes 0.
        return static_cast<int>(ms > 0 ? ms : 0);
    };
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill(left()))
            return false;
    reply = HttpReply{};
    reply.head = pending_.substr(0, end);
    // In "HTTP/1.1 200 OK" the code starts at offset 9. A shorter head is read from its end, which
    // gives status 0.
    reply.status = std::atoi(reply.head.c_str() + std::min<std::size_t>(reply.head.size(), 9));
    const std::size_t length = std::strtoul(reply.Field("Content-Length").c_str(), nullptr, 10);
    // Without a Content-Length the length is 0 and the reply ends at the blank line. With a head
    // of 40 bytes and a length of 5, the reply takes 40 + 4 + 5 = 49 bytes.
    const std::size_t total = end + 4 + length;
    // When the body does not arrive in time, pending_ keeps what came, while reply already holds
    // the head and the status.
    while (pending_.size() < total)
        if (!Fill(left()))
            return false;
    reply.body = pending_.substr(end + 4, length);
    pending_.erase(0, total);
    return true;
}

bool HttpTestClient::Exchange(const std::string& request, HttpReply& reply, int wait_ms) {
    return Send(request) && Read(reply, wait_ms);
}

bool HttpTestClient::WaitClosed(int wait_ms) {
    // Bytes left over from the last Read mean that the server sent more than the test took.
    if (fd_ < 0 || !pending_.empty())
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0)
        return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    // A received byte (n is 1) gives false, and that byte is lost to a later Read.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}
