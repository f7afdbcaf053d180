// The event-log stand-in: an append-only text file under the state folder
// (<root>/eventlog/Application.log), one record a line:
//   time TAB source TAB type TAB category TAB id (0x%08X) TAB user TAB text
// Backslash, tab and line breaks inside a field are escaped, so a record is
// always one line; each record is appended with one write.
#pragma once

#include "platform/winerror.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Event types, numbered as on Windows.
inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 4;

struct EventRecord {
    std::string time; // "%Y-%m-%d %H:%M:%S", local time
    std::string source;
    std::uint16_t type = 0;
    std::uint16_t category = 0;
    std::uint32_t id = 0;
    std::string user; // account the writer ran under, empty when unknown
    std::string text;
};

// One registered source, as RegisterEventSource gives it.
class EventSource {
public:
    // Registers the source under the given state folder; fails with
    // InvalidParameter (87) for an empty or unsafe name.
    static WinError Register(const std::string& root, const std::string& source, EventSource& out);
    static WinError Register(const std::string& source,
                             EventSource& out); // under state::SystemRoot()

    bool Registered() const { return !source_.empty(); }
    void Deregister() { source_.clear(); }

    WinError Report(std::uint16_t type, std::uint16_t category, std::uint32_t id,
                    const std::string& user, const std::string& text) const;

private:
    std::string root_;
    std::string source_;
};

// Reading the log, for svcctl and tests.
class EventLog {
public:
    static std::string LogPath(const std::string& root);
    // All records in the order they were written; damaged lines are skipped.
    static WinError Read(const std::string& root, std::vector<EventRecord>& records);
    // One record as a line (without the line break).
    static std::string FormatRecord(const EventRecord& record);
    static bool ParseRecord(const std::string& line, EventRecord& record);
};

} // namespace platform
