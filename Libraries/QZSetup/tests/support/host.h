// Calls into the QZSetup library through the test host program
// (helpers/qzsetup_host) in a process of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qztest {

// The cells left on the stack after one call, top first.
using Stack = std::vector<std::string>;

struct HostRun {
    std::vector<std::string> options; // before the library: -L n, -n
    // Each call: the export's name, then the cells to push (the first on top).
    std::vector<std::vector<std::string>> calls;
    std::map<std::string, std::optional<std::string>> environment;
};

// The stack after each call; fails the test when the host does not end with 0.
std::vector<Stack> RunHost(const HostRun& run);

// One call with the default options: the stack after it.
Stack CallExport(const std::string& name, const std::vector<std::string>& cells,
                 const std::map<std::string, std::optional<std::string>>& environment = {});

} // namespace qztest
