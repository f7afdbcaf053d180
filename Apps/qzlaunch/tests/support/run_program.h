// Runs a program to its end for the tests: no shell, in a given folder, with
// changes to the test's environment; standard output and error captured
// apart; always reaped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProgramResult {
    int exit_code = -1; // -1 when it did not end in time (it is killed) or did not start
    std::string out;
    std::string err;
};

// argv[0] is the program's path. `env` sets (a value) or removes (nullopt)
// variables of the test's environment for the child.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                         const std::map<std::string, std::optional<std::string>>& env,
                         int timeout_ms = 30000);
