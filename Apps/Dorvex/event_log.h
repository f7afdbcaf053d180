// The daemon's event logging: the printf-style log front ends that every part
// of the daemon calls, the recording of an event (the Windows event log and the
// stored log table dx_log of Dorvex.db), and the recent-log block of the update
// check.
//
// Every message is echoed to standard output, reported to the event log through
// the event-log sink, and stored in dx_log when it is an error or a warning or
// carries one of the stored ids. Secrets are masked before any of that (see
// log_mask.h).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

// Event types.
inline constexpr std::uint16_t kEventError = 1;
inline constexpr std::uint16_t kEventWarning = 2;
inline constexpr std::uint16_t kEventInformation = 4;

// Event ids. kEventIdDefault asks for the default id of the event type.
inline constexpr std::uint32_t kEventIdDefault = 0xFFFFFFFF;
inline constexpr std::uint32_t kEventIdError = 0xC0000002;       // default for errors
inline constexpr std::uint32_t kEventIdWarning = 0x80000001;     // default for warnings
inline constexpr std::uint32_t kEventIdInformation = 0x40000000; // default for the rest
inline constexpr std::uint32_t kEventIdFatalMode = 0xC0000004;   // entering FATAL mode
inline constexpr std::uint32_t kEventIdLogFailure = 0xC0000005;  // storing an event failed
inline constexpr std::uint32_t kEventIdDownloaded = 0x40000006;  // update downloaded
inline constexpr std::uint32_t kEventIdModeLeft = 3;             // leaving SHUTDOWN or FATAL mode

// Messages are formatted into a buffer of this many characters, terminator
// included; longer ones are cut.
inline constexpr std::size_t kLogBufferSize = 10239;

// Formats the message, prints it with a line feed on standard output and records
// it (record_event). Always returns true.
bool log_event(const char* format, va_list args, std::uint16_t type, std::uint32_t id)
    __attribute__((format(printf, 1, 0)));
// An error with the default id.
bool log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An event of the given type with the default id.
bool log_message(std::uint16_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool log_message_id(std::uint16_t type, std::uint32_t id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Records one formatted event: replaces a default id by the type's default,
// reports it to the event-log sink, and stores it in dx_log when the rules say
// so. This is the body of the service object's LogEvent operation.
void record_event(const char* message, std::uint16_t type, std::uint32_t id);

// Whether an event of this type and (resolved) id is stored in dx_log.
bool event_is_stored(std::uint16_t type, std::uint32_t id);

// Where events are reported to the operating system's event log. The default
// does nothing; the service object installs the real one at start-up, before
// any other thread runs. The message is already masked and the id resolved.
using EventLogSink = std::function<void(const char* message, std::uint16_t type, std::uint32_t id)>;
void set_event_log_sink(EventLogSink sink);

// Appends the entries of dx_log of the last two days (at most 500, newest
// first) as a block "<log>\r\n" ... "</log>\r\n", one line per entry with the
// columns separated by tabs; appends nothing without a database.
void read_event_log(std::string& out);
