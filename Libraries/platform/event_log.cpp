/*
 * Keeps an append-only event log as text, one record of seven tab-separated fields per line.
 * Register stores the root and source in an EventSource; Report stamps an event with the time,
 * formats it and appends it to the file, which Read later cuts at line feeds and parses back.
 * FormatRecord and ParseRecord must agree on field order and escaping, because the file carries no
 * version or header.
 */
#include "platform/event_log.h"

#include "platform/state_files.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Local time, not UTC; the text takes 19 characters, so the buffer has room to spare.
std::string Now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

} // namespace

WinError EventSource::Register(const std::string& root, const std::string& source,
                               EventSource& out) {
    // Reset first, so a refused source name doesn't leave an earlier registration in place.
    out = EventSource{};
    if (!state::IsSafeComponent(source))
        return winerr::InvalidParameter;
    out.root_ = root;
    out.source_ = source;
    return winerr::Success;
}

WinError EventSource::Register(const std::string& source, EventSource& out) {
    return Register(state::SystemRoot(), source, out);
}

WinError EventSource::Report(std::uint16_t type, std::uint16_t category, std::uint32_t id,
                             const std::string& user, const std::string& text) const {
    if (!Registered())
        return winerr::InvalidHandle;
    // O_CREAT below makes the file but not its folder, so this has to come first.
    if (const WinError err = state::MakeFolders(root_ + "/eventlog"))
        return err;
    EventRecord record{Now(), source_, type, category, id, user, text};
    const std::string line = EventLog::FormatRecord(record) + '\n';
    const int fd =
        ::open(EventLog::LogPath(root_).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return FromErrno(errno);
    // One write with O_APPEND keeps concurrent writers' lines whole.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // errno is saved before close, which may overwrite it.
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0)
        return FromErrno(err);
    // A short write is reported rather than continued, since another writer's line could land
    // between the two pieces.
    return static_cast<std::size_t>(n) == line.size() ? winerr::Success : winerr::DiskFull;
}

std::string EventLog::LogPath(const std::string& root) {
    return root + "/eventlog/Application.log";
}

std::string EventLog::FormatRecord(const EventRecord& r) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(r.id));
    return state::EscapeField(r.time) + '\t' + state::EscapeField(r.source) + '\t' +
           std::to_string(r.type) + '\t' + std::to_string(r.category) + '\t' + id + '\t' +
           state::EscapeField(r.user) + '\t' + state::EscapeField(r.text);
}

bool EventLog::ParseRecord(const std::string& line, EventRecord& r) {
    const std::vector<std::string> fields = state::SplitFields(line);
    // The count is checked before r is touched, so a rejected line leaves it unchanged. Numbers
    // are not validated: text without digits becomes 0, and a type of 65537 is cut to 1.
    if (fields.size() != 7)
        return false;
    r.time = state::UnescapeField(fields[0]);
    r.source = state::UnescapeField(fields[1]);
    r.type = static_cast<std::uint16_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
    r.category = static_cast<std::uint16_t>(std::strtoul(fields[3].c_str(), nullptr, 10));
    r.id = static_cast<std::uint32_t>(std::strtoul(fields[4].c_str(), nullptr, 16));
    r.user = state::UnescapeField(fields[5]);
    r.text = state::UnescapeField(fields[6]);
    return true;
}

WinError EventLog::Read(const std::string& root, std::vector<EventRecord>& records) {
    records.clear();
    std::string content;
    const WinError err = state::ReadWholeFile(LogPath(root), content);
    // A log that doesn't exist yet counts as an empty one.
    if (err == winerr::FileNotFound)
        return winerr::Success;
    if (err != winerr::Success)
        return err;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            break; // a line still being written
        EventRecord record;
        // Lines that don't parse are skipped without an error, so one bad line doesn't hide the
        // records after it.
        if (EventLog::ParseRecord(content.substr(start, end - start), record))
            records.push_back(std::move(record));
        start = end + 1;
    }
    return winerr::Success;
}

} // namespace platform
