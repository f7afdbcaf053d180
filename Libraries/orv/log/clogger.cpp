#include "orv/log/clogger.h"

#include "platform/sysinfo.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

namespace orv {

namespace {

std::string cut_name(std::optional<std::string> name) {
    std::string s = name.value_or("");
    if (s.size() > Clogger::kNameLimit) s.resize(Clogger::kNameLimit);
    return s;
}

std::int64_t system_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

} // namespace

Clogger::Clogger() : Clogger(Options{}) {}

Clogger::Clogger(Options options) : options_(std::move(options)) {
    computer_ = cut_name(options_.computer ? options_.computer : platform::computer_name());
    user_ = cut_name(options_.user ? options_.user : platform::user_name());
    if (!options_.now) options_.now = system_now;
    if (const char* env = std::getenv("LOGFILE")) {
        try {
            SetFile(env);
        } catch (const std::filesystem::filesystem_error&) {
            // A LOGFILE in a folder that does not exist: the logger stays without a file.
        }
    }
    writer_ = std::thread([this] { WriterLoop(); });
}

Clogger::~Clogger() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The writer's waits are all interruptible, so it ends promptly; joining
    // keeps everything it uses alive until it has.
    writer_.join();
}

void Clogger::SetFile(const std::string& name) {
    std::string pattern;
    if (!name.empty()) {
        namespace fs = std::filesystem;
        fs::path path(name);
        fs::path folder = path.parent_path();
        fs::path absolute = fs::canonical(folder.empty() ? fs::current_path() : folder);
        pattern = (absolute / path.filename()).string();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pattern_ = std::move(pattern);
}

bool Clogger::Flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return stop_ || (queue_.empty() && !writing_); });
}

std::string Clogger::FilePattern() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pattern_;
}

int Clogger::VLog(const char* format, va_list args) {
    std::vector<char> buffer(kFormatBuffer);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = format; // the formatter refused: keep the format itself
    } else {
        if (static_cast<std::size_t>(n) >= buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n) + 1);
            va_copy(copy, args);
            std::vsnprintf(buffer.data(), buffer.size(), format, copy);
            va_end(copy);
        }
        text.assign(buffer.data(), static_cast<std::size_t>(n));
    }

    Message message{std::move(text), options_.now()};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(message));
    }
    wake_.notify_all();
    return 1;
}

int Clogger::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = VLog(format, args);
    va_end(args);
    return rc;
}

std::string Clogger::Expand(const std::string& pattern, std::int64_t time) const {
    std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    char out[kExpandedNameLimit];
    // The pattern is the configured file name: expanding it is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::size_t n = std::strftime(out, sizeof out, pattern.c_str(), &local);
#pragma GCC diagnostic pop
    return std::string(out, n); // empty when the name does not fit
}

std::string Clogger::FormatLine(const Message& message) const {
    std::time_t t = static_cast<std::time_t>(message.time);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string prefix(stamp, n);
    if (!computer_.empty()) prefix += " [" + computer_ + "]";
    if (!user_.empty()) prefix += " [" + user_ + "]";

    // Written as a text-mode file would: every line feed becomes CR LF.
    std::string line;
    std::string raw = prefix + " " + message.text + "\n";
    line.reserve(raw.size() + 8);
    for (char c : raw) {
        if (c == '\n') line += '\r';
        line += c;
    }
    return line;
}

bool Clogger::OpenFile(platform::File& file, const std::string& path, std::unique_lock<std::mutex>& lock) {
    if (path.empty()) return false;
    for (int attempt = 1;; ++attempt) {
        lock.unlock();
        platform::WinError err = file.Open(path, platform::AccessWrite, platform::ShareRead,
                                           platform::Disposition::OpenAlways);
        // Only a file that another writer holds is worth waiting for.
        bool retry = (err == platform::winerr::AccessDenied || err == platform::winerr::SharingViolation) &&
                     attempt < kOpenAttempts;
        if (retry && options_.onRetry) options_.onRetry(attempt);
        lock.lock();
        if (err == platform::winerr::Success) return true;
        if (!retry) return false;
        if (wake_.wait_for(lock, options_.retryPause, [this] { return stop_; })) return false;
    }
}

void Clogger::WriterLoop() {
    platform::File file;
    std::uint64_t offset = 0;
    bool burstFailed = false; // the open failed: the rest of this burst is dropped

    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        Message message = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        std::string pattern = pattern_;

        if (!file.IsOpen() && !burstFailed && !pattern.empty()) {
            if (OpenFile(file, Expand(pattern, message.time), lock)) {
                if (file.Size(offset) != platform::winerr::Success) offset = 0;
            } else {
                burstFailed = true;
            }
            if (stop_) break;
        }
        // Looked at after the open, so that messages queued while the open was
        // retried belong to this burst (and are dropped with it when it failed).
        bool more = !queue_.empty();
        lock.unlock();

        if (file.IsOpen()) {
            std::string line = FormatLine(message);
            std::size_t done = 0;
            file.WriteAt(line.data(), line.size(), offset, done);
            offset += done;
        }
        if (!more) {
            file.Close();
            burstFailed = false;
            if (options_.onIdle) options_.onIdle();
        }
        lock.lock();
        if (!file.IsOpen() && queue_.empty()) {
            writing_ = false;
            idle_.notify_all();
        }
    }
}

} // namespace orv
