/*
 * Starts a Python script as a child process and reads the port it serves on from its output.
 * Failures are recorded without ending the test, so the caller gets 0 and has to cope with it.
 */
#include "support/python_peer.h"

#include <gtest/gtest.h>

std::uint16_t StartPythonPeer(ChildProcess& process, const std::string& script,
                              const std::vector<std::string>& args, const std::string& what) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(MEROVANE_SOURCE_DIR) +
                                                             "/Apps/Dorvex/tests/support/" +
                                                             script};
    argv.insert(argv.end(), args.begin(), args.end());
    // Waiting for the line break ensures that a port on the first line is complete, not cut after
    // some digits.
    if (!process.Start(argv) || !process.WaitForOutput("\n", 10000)) {
        ADD_FAILURE() << "the " << what << " did not start: " << process.output();
        return 0;
    }
    const std::string& out = process.output();
    const std::size_t at = out.find("PORT ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "the " << what << " said: " << out;
        return 0;
    }
    // "PORT " has 5 characters, and stoi stops at the line's end: "PORT 8025\n" gives 8025.
    return static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
}
