// The orvs program for the tests and benchmarks of remote SQL: it runs as a
// child process in the console mode, on a free port, serving one database
// root, with its orv.ini and logs in a folder of the caller's.
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <string>

namespace qztest {

class OrvsProgram {
public:
    // Starts `program` serving `root`; `folder` takes its orv.ini and logs.
    OrvsProgram(const std::string& program, const std::string& root, const std::string& folder);
    // Stops it.
    ~OrvsProgram();
    OrvsProgram(const OrvsProgram&) = delete;
    OrvsProgram& operator=(const OrvsProgram&) = delete;

    // It said it is ready.
    bool Ready() const { return ready_; }
    std::uint16_t Port() const { return port_; }
    // Its output so far.
    const std::string& Output() const { return process_.output(); }
    // Interrupts it and waits for its end; its exit code.
    int Stop();

private:
    ChildProcess process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
    bool stopped_ = false;
    int exitCode_ = 0;
};

} // namespace qztest
