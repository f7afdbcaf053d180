// A message logger that never makes its callers wait for the disk.
//
// Callers format a message; the logger stamps it with the current time and
// queues it. One writer thread per logger opens the file when messages wait,
// appends them as lines "YYYY/MM/DD hh:mm:ss [computer] [user] message" (CR LF
// at the end, like a text-mode file) and closes the file when the queue runs
// empty, so other programs can read, move or delete the log between bursts.
// The file name may hold strftime patterns (for example %Y%m%d); each burst
// opens the file its first message's local time names.
//
// The file is opened with writing denied to other openers. A file that another
// writer holds is tried 51 times, 100 ms apart; when the file cannot be opened
// the whole burst (every message queued until the queue next runs empty) is
// dropped, without a new round of attempts per message. Destroying the logger
// interrupts those pauses, joins the writer and discards unwritten messages.
#pragma once

#include "platform/file.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orv {

class Clogger {
public:
    // What tests replace: the clock that stamps messages (seconds since 1970),
    // the pause between open attempts on a file another writer holds, calls
    // made by the writer thread each time it has emptied the queue and before
    // each such pause, and the computer and user names (read from the system
    // when not given).
    struct Options {
        std::function<std::int64_t()> now;
        std::optional<std::string> computer;
        std::optional<std::string> user;
        std::chrono::milliseconds retryPause{100};
        std::function<void()> onIdle;
        std::function<void(int attempt)> onRetry; // before each pause between open attempts
    };

    static constexpr int kOpenAttempts = 51;
    static constexpr std::size_t kNameLimit = 49;
    static constexpr std::size_t kFormatBuffer = 2048;
    static constexpr std::size_t kExpandedNameLimit = 1024;

    // Reads the computer and user names, takes the file that LOGFILE names
    // (a LOGFILE in a folder that does not exist leaves the logger without a
    // file) and starts the writer thread.
    Clogger();
    explicit Clogger(Options options);
    ~Clogger();
    Clogger(const Clogger&) = delete;
    Clogger& operator=(const Clogger&) = delete;

    // Sets the file pattern for the next file opening. A non-empty name becomes
    // the canonical absolute form of its folder followed by its file name; a
    // folder that does not exist raises std::filesystem::filesystem_error and
    // leaves the pattern unchanged. An empty name stops the writing.
    void SetFile(const std::string& name);
    std::string FilePattern() const;

    // Waits until every message queued so far has been written (or dropped)
    // and the file is closed again, at most `limit`; true when it was. A
    // program calls it before it ends, since destroying the logger discards
    // what is still queued.
    bool Flush(std::chrono::milliseconds limit);

    // Formats printf-style, stamps and queues the message; returns 1.
    int VLog(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    int Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    struct Message {
        std::string text;
        std::int64_t time;
    };

    void Start();
    void WriterLoop();
    std::string Expand(const std::string& pattern, std::int64_t time) const;
    bool OpenFile(platform::File& file, const std::string& path, std::unique_lock<std::mutex>& lock);
    std::string FormatLine(const Message& message) const;

    Options options_;
    std::string computer_;
    std::string user_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool writing_ = false; // the writer holds a message or an open file
    std::string pattern_;
    std::deque<Message> queue_;
    bool stop_ = false;
    std::thread writer_;
};

} // namespace orv
