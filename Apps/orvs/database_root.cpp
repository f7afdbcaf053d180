/*
 * Turns the paths clients send into canonical Linux paths and refuses those that do not lie in or
 * below the configured root. Resolve prepares the root's text, and the constructor opens that
 * folder and keeps it open. ClientPath maps a client path with the drive table, passes it to
 * CanonicalPath and compares the result with root_; a refused path is logged and comes back as the
 * empty text. With an empty root_ nothing is compared or refused.
 */
#include "database_root.h"

#include "orv/log/clogger.h"
#include "orv/log/log_text.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace orvs {

namespace {

// Symbolic links followed in one path before it is refused (the kernel's own limit).
constexpr int kMaxLinks = 40;

// Empty components are dropped, so "/a//b/" gives "a" and "b", and "/" gives an empty list.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > pos)
            parts.push_back(path.substr(pos, end - pos));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return parts;
}

} // namespace

std::optional<std::string> CDatabaseRoot::CanonicalPath(const std::string& absolute) {
    if (absolute.empty() || absolute[0] != '/')
        return std::nullopt;
    // Resolved components so far; the last `missing` of them do not exist.
    std::vector<std::string> resolved;
    // Only the tail of `resolved` can be missing, so one count is enough: it grows with each name
    // below a missing folder and shrinks with each "..", and at 0 lstat is asked again.
    std::size_t missing = 0;
    // Components still to walk, the next one at the back.
    std::vector<std::string> pending = Split(absolute);
    std::reverse(pending.begin(), pending.end());
    int links = 0;
    auto joined = [&resolved](const std::string& extra) {
        std::string text;
        for (const std::string& part : resolved)
            text += "/" + part;
        if (!extra.empty())
            text += "/" + extra;
        return text.empty() ? std::string("/") : text;
    };
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".")
            continue;
        // Links before this point are already replaced by their targets, so dropping the last
        // component gives the real parent. At the top, ".." stays at the top.
        if (part == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            if (missing > 0)
                --missing;
            continue;
        }
        if (missing > 0) {
            // Below a folder that does not exist nothing exists either.
            resolved.push_back(part);
            ++missing;
            continue;
        }
        const std::string candidate = joined(part);
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            // An absent name, or one below something that is no folder, is kept as missing; any
            // other error, such as a denied search, refuses the path.
            if (errno != ENOENT && errno != ENOTDIR)
                return std::nullopt;
            resolved.push_back(part);
            missing = 1;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved.push_back(part);
            continue;
        }
        // A symbolic link: walk its target in its place (an absolute target
        // starts again from the top). A dangling link to a file about to be
        // created is thus checked where the file would really be created.
        if (++links > kMaxLinks)
            return std::nullopt;
        // One byte more than the expected length: readlink cuts without notice, so a full buffer
        // means the target may be longer, and the path is refused.
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            return std::nullopt;
        const std::string text(target.data(), static_cast<std::size_t>(n));
        // A relative target continues from the link's own folder, because the link's name was
        // never added to `resolved`.
        if (!text.empty() && text[0] == '/')
            resolved.clear();
        std::vector<std::string> parts = Split(text);
        // Pushed last to first: for the target "x/y" with "z" still pending, the walk goes on with
        // x, then y, then z.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            pending.push_back(*it);
    }
    return joined(std::string());
}

CDatabaseRoot::CDatabaseRoot(std::string root, platform::DriveTable drives,
                             orv::Clogger* errorLog)
    : root_(std::move(root)), drives_(std::move(drives)), errorLog_(errorLog) {
    if (root_.empty())
        return;
    auto folder = std::make_shared<platform::RootFolder>();
    if (folder->Open(root_) != platform::winerr::Success)
        throw std::runtime_error("Unable to locate database root directory");
    folder_ = std::move(folder);
}

std::string CDatabaseRoot::Resolve(const std::string& text, const platform::DriveTable& drives) {
    const std::optional<std::string> native = platform::native_path(text, &drives);
    if (!native || native->empty())
        throw std::runtime_error("Unable to locate database root directory");
    const fs::file_status st = fs::status(*native);
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::unknown)
        throw std::runtime_error("Unable to locate database root directory");
    return fs::canonical(fs::absolute(*native)).string();
}

void CDatabaseRoot::LogRefusal(orv::Clogger* errorLog, const char* path) {
    if (errorLog != nullptr)
        errorLog->Log("Client requested file outside database root: %s",
                      orv::EscapeLogText(path != nullptr ? path : "").c_str());
}

void CDatabaseRoot::Refuse(const char* path) const {
    LogRefusal(errorLog_, path);
}

std::string CDatabaseRoot::ClientPath(const char* path) const {
    if (!Configured()) {
        if (path == nullptr)
            return std::string();
        const std::optional<std::string> native = platform::native_path(path, &drives_);
        return native ? *native : std::string(path);
    }
    if (path == nullptr || path[0] == '\0')
        return std::string();

    const std::optional<std::string> native = platform::native_path(path, &drives_);
    if (!native || native->empty() || (*native)[0] != '/') {
        Refuse(path);
        return std::string();
    }
    const std::optional<std::string> canonical = CanonicalPath(*native);
    if (!canonical) {
        Refuse(path);
        return std::string();
    }
    const std::string& text = *canonical;
    // The byte after the prefix must end a component: with root "/data", "/data/a" passes, while
    // "/data2/a" has '2' there and fails. A root of "/" already ends in the separator.
    const bool inside =
        text.compare(0, root_.size(), root_) == 0 &&
        (text.size() == root_.size() || root_.back() == '/' || text[root_.size()] == '/');
    if (!inside) {
        Refuse(path);
        return std::string();
    }
    return text;
}

// With a root this goes through ClientPath, so a refused non-empty path is logged here too, while
// null or empty text gives false without a log line.
bool CDatabaseRoot::IsInside(const char* path) const {
    if (!Configured())
        return true;
    return !ClientPath(path).empty();
}

} // namespace orvs
