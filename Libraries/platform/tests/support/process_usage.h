// What a test reads about another process from /proc (the processor time it
// has used and the descriptors it has open), and the descriptor limit it sets
// on one.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

// The processor time (user and system) the process has used so far.
inline std::chrono::milliseconds ProcessorTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the parenthesised name: utime and stime are the 12th
    // and 13th of them, in clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The descriptor numbers the process has open.
inline std::vector<int> Descriptors(pid_t pid) {
    std::vector<int> numbers;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        numbers.push_back(std::stoi(entry.path().filename().string()));
    return numbers;
}

// Sets the soft limit of descriptors the process may open, keeping its hard
// limit so that the soft one can be raised again; the limits it had before,
// or nothing when they could not be changed. A test that holds a process at
// its limit gives the limit back before stopping it: in the sanitizer build
// each thread that ends has its type checked through a pipe the checker
// opens, and without two free descriptors it reports a fault that is not.
inline std::optional<rlimit> SetDescriptorLimit(pid_t pid, rlim_t soft) {
    rlimit before{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &before) != 0)
        return std::nullopt;
    rlimit limit = before;
    limit.rlim_cur = soft;
    if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0)
        return std::nullopt;
    return before;
}
