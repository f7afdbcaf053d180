// Reads the records that Libraries/platform/tests/helpers/shell_record_helper.cpp
// appends (the platform and qzlaunch tests both start it).
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// One started program as it described itself: a "pid" line, a session line, a "cwd" field, any
// number of "arg" fields and a closing "end" line.
struct StartRecord {
    pid_t pid = -1;
    bool own_session = false;
    std::string cwd;
    std::vector<std::string> args; // argv[0] included
};

// The complete records in `file` (a record still being written is left out).
inline std::vector<StartRecord> ReadStartRecords(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string data = buffer.str();
    std::vector<StartRecord> records;
    std::size_t pos = 0;
    // Reads "name length:text" plus one closing byte. The length decides where the text ends, so
    // it may hold colons and line breaks: "arg 3:a:b" gives "a:b". pos moves only on success, so a
    // failed try can be followed by another kind of read.
    auto read_field = [&](const std::string& name, std::string& text) {
        const std::string head = name + " ";
        if (data.compare(pos, head.size(), head) != 0)
            return false;
        const std::size_t colon = data.find(':', pos);
        if (colon == std::string::npos)
            return false;
        const std::size_t length =
            std::stoul(data.substr(pos + head.size(), colon - pos - head.size()));
        // The extra 1 is the closing byte; until it has been written, the field counts as
        // incomplete.
        if (colon + 1 + length + 1 > data.size())
            return false;
        text = data.substr(colon + 1, length);
        pos = colon + 1 + length + 1;
        return true;
    };
    // A last line without its line break counts as not there yet.
    auto read_line = [&](std::string& line) {
        const std::size_t nl = data.find('\n', pos);
        if (nl == std::string::npos)
            return false;
        line = data.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    };
    for (;;) {
        StartRecord r;
        std::string line;
        if (!read_line(line) || line.rfind("pid ", 0) != 0)
            break;
        r.pid = static_cast<pid_t>(std::stol(line.substr(4)));
        if (!read_line(line))
            break;
        r.own_session = line == "session 1";
        if (!read_field("cwd", r.cwd))
            break;
        std::string arg;
        // Stops at the first thing that is not a whole "arg" field, leaving pos there for the
        // "end" check.
        while (read_field("arg", arg))
            r.args.push_back(arg);
        if (!read_line(line) || line != "end")
            break;
        // Reached only after "end", so a half-written record is dropped and the earlier ones are
        // kept.
        records.push_back(std::move(r));
    }
    return records;
}

// Waits (up to timeout_ms) until `file` holds at least `count` complete records.
inline std::vector<StartRecord> WaitForStartRecords(const std::string& file, std::size_t count,
                                                    int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Parses the whole file again each round, so a record that was cut short last time is now
        // read from its start.
        std::vector<StartRecord> records = ReadStartRecords(file);
        // At the deadline this returns whatever is there, so the caller must check the size.
        if (records.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return records;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
