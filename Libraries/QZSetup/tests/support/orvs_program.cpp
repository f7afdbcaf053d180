/*
 * Writes the server's configuration, starts it on a free port and waits for its ready line; Stop
 * interrupts it and keeps the exit code, which the destructor relies on.
 */
#include "support/orvs_program.h"

#include "support/free_port.h"

#include <csignal>
#include <fstream>

namespace qztest {

OrvsProgram::OrvsProgram(const std::string& program, const std::string& root,
                         const std::string& folder)
    : port_(FreePort()) {
    const std::string ini = folder + "/orvs.ini";
    std::ofstream(ini) << "[server]\r\ndatabasepath=" << root << "\r\nport=" << port_
                       << "\r\nlogfile=" << folder << "/orvs.log\r\nerrorlogfile=" << folder
                       << "/orvs_err.log\r\n";
    // Port 0 or a failed start ends the chain, leaving Ready() false.
    ready_ = port_ != 0 && process_.Start({program, "-d"}, {"ORV_CONFIG=" + ini}) &&
             process_.WaitForOutput("ready.\n", 30000);
}

OrvsProgram::~OrvsProgram() {
    Stop();
}

int OrvsProgram::Stop() {
    // Later calls, the destructor's included, send no second signal.
    if (!stopped_) {
        stopped_ = true;
        process_.Signal(SIGINT);
        exitCode_ = process_.Wait(30000);
    }
    return exitCode_;
}

} // namespace qztest
