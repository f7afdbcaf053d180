/*
 * Turns a HostRun into one command line for the host program, runs it once through RunProgram, and
 * parses the printed stacks back in the order of the calls. CallExport wraps RunHost for a single
 * call. A bad exit code, an unexpected line or a wrong number of stacks is recorded as a test
 * failure, and the stacks parsed so far are still returned.
 */
#include "support/host.h"

#include "support/run_program.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qztest {

std::vector<Stack> RunHost(const HostRun& run) {
    std::vector<std::string> argv = {std::string(MEROVANE_TEST_HELPER_DIR) + "/qzsetup_host"};
    argv.insert(argv.end(), run.options.begin(), run.options.end());
    argv.push_back(QZSETUP_LIBRARY);
    // The separator goes only between calls: {A, 1} and {B} become A 1 -- B.
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        if (i > 0)
            argv.push_back("--");
        argv.insert(argv.end(), run.calls[i].begin(), run.calls[i].end());
    }
    const ProgramResult result = RunProgram(argv, run.environment);
    EXPECT_EQ(result.exitCode, 0) << result.output;

    std::vector<Stack> stacks;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t count = 0;
        if (std::sscanf(line.c_str(), "cells %zu", &count) != 1) {
            ADD_FAILURE() << "unexpected host output: " << line;
            break;
        }
        Stack stack;
        // "cells 2" takes the next two lines as they are; "cells 0" gives an empty stack.
        for (std::size_t i = 0; i < count && std::getline(lines, line); ++i)
            stack.push_back(line);
        stacks.push_back(stack);
    }
    EXPECT_EQ(stacks.size(), run.calls.size()) << result.output;
    return stacks;
}

Stack CallExport(const std::string& name, const std::vector<std::string>& cells,
                 const std::map<std::string, std::optional<std::string>>& environment) {
    std::vector<std::string> call = {name};
    call.insert(call.end(), cells.begin(), cells.end());
    const std::vector<Stack> stacks = RunHost({{}, {call}, environment});
    return stacks.empty() ? Stack{"<no call>"} : stacks.front();
}

} // namespace qztest
