#pragma once

// COrvs: the database manager server ORVS as one object on the service shell.
// Run starts the record-file library, reads the configuration, builds the
// session manager and the TCP listener and serves on the calling thread until
// Stop; then it tears the sessions down and releases the library.
//
// A run that cannot start (unusable database root, a port that cannot be
// bound, ...) logs "Exception caught in COrvs::Run: %s" and sets the run's
// exit codes, so that the console mode exits with 1 and the service reports
// its stop with a service-specific error.

#include "database_root.h"
#include "ntservice.h"
#include "server_config.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace orvs {

class COrvs : public CNTService {
public:
    COrvs();
    ~COrvs();

    void ShowUsage() override;
    void Run(int argc, char** argv) override;
    void Stop() override;
    void Shutdown() override;

    // Reads orv.ini (the file the library found, else "orv.ini") and keeps
    // the port, the database root and the drive table.
    void ReadConfiguration();

    // Whether a client may use `path` (through the one server object; true
    // when there is none or it has no root).
    static bool IsInsideDatabaseRoot(const char* path);
    // The canonical path a session opens for `path`; empty when refused.
    static std::string ClientPath(const char* path);

    // For tests: the port the listener is bound to once the server is ready
    // (0 before), and whether the last run failed.
    std::uint16_t ListeningPort() const { return listeningPort_.load(); }
    bool RunFailed() const { return m_dwWin32ExitCode != 0; }

    // The one server object while it exists.
    static COrvs* Instance();

private:
    std::uint16_t port_ = kDefaultPort;
    std::shared_ptr<const CDatabaseRoot> root_;
    boost::asio::io_context context_;
    std::atomic<std::uint16_t> listeningPort_{0};
};

} // namespace orvs
