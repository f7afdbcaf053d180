// The capture server of the HTTP client's tests (capture_server.py, run by the
// system's Python): records every request it gets and answers as the query of
// the request's target asks (see the script). Plain HTTP, or HTTPS with a
// certificate and key.
#pragma once

#include "support/child_process.h"
#include "support/temp_folder.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CapturedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // as received, in order
    std::string body;

    // The value of the first header of that name (ignoring case), or "(none)".
    std::string Header(const std::string& name) const;
};

// The value of a raw= query: the bytes in lower-case hexadecimal digits.
std::string CaptureHex(const std::string& bytes);

// A query value with every byte but letters, digits and "-_./" written as %XX.
std::string CaptureQueryValue(const std::string& text);

// The body the server sends for size=N: "0123456789" repeated, cut to N bytes.
std::string CapturePattern(std::size_t size);

class CaptureServer {
public:
    // Starts the server; port() is 0 when it did not start.
    CaptureServer(const std::string& cert = "", const std::string& key = "");

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https://localhost:<port> when secure)
    // followed by the target.
    std::string Url(const std::string& target) const;
    // The requests recorded so far, in the order they came.
    std::vector<CapturedRequest> Requests() const;
    // Waits (up to a few seconds) until at least count requests are recorded.
    std::vector<CapturedRequest> WaitForRequests(std::size_t count) const;

private:
    TempFolder records_;
    ChildProcess process_;
    bool secure_ = false;
    std::uint16_t port_ = 0;
};

// A local TCP port that refuses connections: it is bound and never listens,
// so no other program takes it while the object lives.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
