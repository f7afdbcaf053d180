/*
 * Starts a Python peer that keeps its records in a temporary folder, and turns those records back
 * into request structs. The constructor hands the peer the folder's path, Url gives a test the
 * address to call, and Requests parses whatever the folder holds at that moment. No parsed request
 * is kept between calls, so WaitForRequests just reads the folder again until enough are there.
 * ClosedPort stands apart from this: it holds a bound socket for tests that need a refused
 * connection.
 */
#include "support/capture_server.h"

#include "support/python_peer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string CapturedRequest::Header(const std::string& name) const {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            return value;
    return "(none)";
}

std::string CaptureHex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string CaptureQueryValue(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The loop variable is an unsigned char because std::isalnum is undefined for negative
        // values. A space becomes %20 and '&' becomes %26, so a value cannot end its query
        // parameter early.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string CapturePattern(std::size_t size) {
    std::string out;
    out.reserve(size);
    // The next digit comes from the length reached so far, so a size of 12 gives "012345678901"
    // and a size of 0 gives an empty string.
    while (out.size() < size)
        out += static_cast<char>('0' + out.size() % 10);
    return out;
}

CaptureServer::CaptureServer(const std::string& cert, const std::string& key)
    : secure_(!cert.empty()) {
    // The certificate alone decides between HTTP and HTTPS; a key given without one is not passed
    // on.
    std::vector<std::string> args = {records_.path()};
    if (secure_) {
        args.push_back(cert);
        args.push_back(key);
    }
    port_ = StartPythonPeer(process_, "capture_server.py", args, "capture server");
}

std::string CaptureServer::Url(const std::string& target) const {
    return (secure_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + target;
}

std::vector<CapturedRequest> CaptureServer::Requests() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(records_.path()))
        if (entry.path().filename().string().rfind("req-", 0) == 0 &&
            entry.path().extension() != ".tmp")
            files.push_back(entry.path());
    // A directory iterator has no defined order, so the names give it. They are compared as text,
    // which matches arrival order only if the numbers in them have equal width.
    std::sort(files.begin(), files.end());
    std::vector<CapturedRequest> requests;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // The first empty line parts head and body: in "GET /a\nHost: x\n\nhi" it is found at 14,
        // and the body is "hi" from 16. Without one, the whole text is the head and the body stays
        // empty.
        const std::size_t head_end = text.find("\n\n");
        CapturedRequest request;
        request.body = head_end == std::string::npos ? "" : text.substr(head_end + 2);
        std::istringstream head(text.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream request_line(line);
        request_line >> request.method >> request.target;
        while (std::getline(head, line)) {
            // Splitting at the first ": " keeps a later one inside the value. A line without it is
            // dropped.
            const std::size_t colon = line.find(": ");
            if (colon != std::string::npos)
                request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<CapturedRequest> CaptureServer::WaitForRequests(std::size_t count) const {
    std::vector<CapturedRequest> requests;
    // Each try overwrites the list, so when the time runs out the caller gets the last reading,
    // which can hold fewer than count requests.
    WaitUntil([&] { return (requests = Requests()).size() >= count; }, 10000);
    return requests;
}

ClosedPort::ClosedPort() {
    // SOCK_CLOEXEC keeps programs started by a test from inheriting the socket and holding the
    // port after the destructor has closed it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address still has port 0 here, so bind lets the system choose a free port and
    // getsockname tells which. If a step fails, port_ stays 0.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0)
        ::close(fd_);
}
