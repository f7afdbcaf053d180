// Loggers for the server's tests, and the messages they wrote.
#pragma once

#include "orv/log/clogger.h"
#include "platform/sysinfo.h"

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

// The names a program's logger writes on this machine: "[computer] [user] ".
inline std::string SystemNames() {
    std::string names;
    const std::string computer = platform::computer_name().value_or("").substr(0, 49);
    const std::string user = platform::user_name().value_or("").substr(0, 49);
    if (!computer.empty())
        names += "[" + computer + "] ";
    if (!user.empty())
        names += "[" + user + "] ";
    return names;
}

// The messages of a log file, in order, without their time and names (the
// test loggers' names, or those of this machine).
inline std::vector<std::string> LogMessages(const std::string& file) {
    const std::string system = SystemNames();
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
        // "YYYY/MM/DD hh:mm:ss " then the names.
        std::string message = line.size() >= 20 ? line.substr(20) : line;
        if (message.rfind("[HOST] [USER] ", 0) == 0)
            message = message.substr(14);
        else if (message.rfind(system, 0) == 0)
            message = message.substr(system.size());
        messages.push_back(message);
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
