// Loggers for the server's tests, and the messages they wrote.
#pragma once

#include "orv/log/clogger.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvstest {

// Fixed computer and user names, so that each line is
// "YYYY/MM/DD hh:mm:ss [HOST] [USER] message".
inline orv::Clogger::Options LogOptions() {
    orv::Clogger::Options options;
    options.computer = "HOST";
    options.user = "USER";
    options.retryPause = std::chrono::milliseconds(1);
    return options;
}

// The messages of a log file, in order, without their time and names.
inline std::vector<std::string> LogMessages(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<std::string> messages;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const std::size_t names = line.find("[HOST] [USER] ");
        messages.push_back(names == std::string::npos ? line : line.substr(names + 14));
        pos = end + 2;
    }
    return messages;
}

inline bool HasMessage(const std::vector<std::string>& messages, const std::string& message) {
    for (const std::string& m : messages)
        if (m == message)
            return true;
    return false;
}

// Waits until the log file holds the message (the logger writes on a thread
// of its own); false after timeout_ms.
inline bool WaitForMessage(const std::string& file, const std::string& message,
                           int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (HasMessage(LogMessages(file), message))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace orvstest
