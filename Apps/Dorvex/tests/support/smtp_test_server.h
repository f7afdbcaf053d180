// The SMTP server of the mail sender's tests (smtp_server.py, aiosmtpd run by
// the system's Python): plain, with STARTTLS required, or TLS from the start;
// optionally requiring a login. It records connections and accepted messages,
// and answers as the recipients' local parts ask (see the script).
#pragma once

#include "support/child_process.h"
#include "support/temp_folder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SmtpTestServerOptions {
    // PEM certificate and key: needed for starttls and smtps.
    std::string cert;
    std::string key;
    bool starttls = false; // STARTTLS offered and required
    bool smtps = false;    // TLS from the first byte
    std::string login;     // "user:password" required by AUTH, or empty
};

// A message the server accepted: the envelope and the message as received.
struct ReceivedMail {
    std::string from;
    std::vector<std::string> recipients;
    std::string message;
};

class SmtpTestServer {
public:
    // Starts the server; port() is 0 when it did not start (the test has then
    // failed).
    explicit SmtpTestServer(const SmtpTestServerOptions& options = {});

    std::uint16_t port() const { return port_; }
    // scheme "://127.0.0.1:" port, e.g. for ServerUrl.
    std::string Url(const std::string& scheme = "smtp") const;

    std::vector<ReceivedMail> Mails() const;
    // Waits (up to a few seconds) until at least count messages are recorded.
    std::vector<ReceivedMail> WaitForMails(std::size_t count) const;
    // How many connections were made, and how many transfers stall.
    std::size_t Connections() const { return Count("conn-"); }
    std::size_t Stalls() const { return Count("stall-"); }

private:
    std::size_t Count(const std::string& prefix) const;
    std::vector<std::string> Records(const std::string& prefix) const;

    TempFolder records_;
    ChildProcess process_;
    std::uint16_t port_ = 0;
};
