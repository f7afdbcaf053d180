// A copy of the built Dorvex program that serves for real: certificates made
// at test time (a test CA, a leaf for localhost and 127.0.0.1 with an
// encrypted key, Diffie-Hellman parameters of a named group), the fake runtime
// as the runtime program behind the copy style sheet, and the listener on this
// test process's daemon port.
#pragma once

#include "support/dorvex_copy.h"
#include "support/test_certificates.h"

#include <string>
#include <vector>

inline constexpr char kKeyPassword[] = "pass phrase";
inline constexpr char kDaemonStarted[] = "Veltrane Daemon Server 2.33.0.62179 started.\n";

class DorvexServing : public DorvexCopy {
protected:
    void SetUp() override;

    // Dorvex.ini with the certificate settings, the hub of hub_lines and the
    // fake runtime; the lines are added to section [Server].
    std::string ServingIni(const std::string& server_lines = "",
                           const std::string& hub_lines = kClosedHubLines) const;
    // Starts the copy in console mode (the fake runtime logging its requests'
    // texts) and waits until it serves.
    bool StartDaemon(ChildProcess& daemon, const std::vector<std::string>& env = {});
    // Ends a daemon with Ctrl-C; its exit code.
    static int StopDaemon(ChildProcess& daemon);

    // The fake runtime's log lines (without their process ids).
    std::vector<std::string> RuntimeLog() const;
    // Waits until a line of the fake runtime's log begins with the text.
    bool WaitForRuntimeLog(const std::string& start) const;

    // The run of curl (HTTPS trusting the test CA) or openssl with these
    // arguments; its exit code, output (standard output and error) in *out.
    int Curl(const std::vector<std::string>& args, std::string* out) const;
    int Openssl(const std::vector<std::string>& args, std::string* out) const;

    std::string Url(const std::string& scheme, const std::string& host) const;

    TestServerFiles files_;
    std::string runtime_log_;
};
