// Runs a program as a second process (posix_spawn, no shell) and collects its
// standard output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qztest {

struct ProgramResult {
    int exitCode = -1; // -1 when the program did not end normally
    std::string output;
};

// `argv[0]` is looked up in PATH when it holds no '/'. `environment` changes
// the test's own environment for the child: a value sets the variable,
// nullopt removes it.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& environment = {});

} // namespace qztest
