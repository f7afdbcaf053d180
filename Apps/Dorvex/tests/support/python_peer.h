// The Python peers of the daemon's tests (scripts in this folder, run by the
// system's interpreter), which print "PORT n" once they serve.
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <string>
#include <vector>

// Starts the script of this folder with the arguments and waits for its port;
// the port, or 0 after failing the test with what the peer said (what names
// the peer in the failure).
std::uint16_t StartPythonPeer(ChildProcess& process, const std::string& script,
                              const std::vector<std::string>& args, const std::string& what);
