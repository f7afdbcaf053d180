/*
 * Works on path text alone: full_path splits an absolute path at its slashes, uses the parts as a
 * stack and joins them again, asking the system only for the current folder. Since links are not
 * resolved, ".." after a link removes the link's name.
 */
#include "platform/path.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::optional<std::string> current_folder() {
    std::vector<char> buf(PATH_MAX);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        // ERANGE means the buffer was too small, so it is doubled and tried again.
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

} // namespace

std::optional<std::string> full_path(const std::string& text, std::size_t limit) {
    if (text.empty()) return std::nullopt;
    std::string whole;
    if (text[0] == '/') {
        whole = text;
    } else {
        auto cwd = current_folder();
        if (!cwd) return std::nullopt;
        whole = *cwd + "/" + text;
    }

    std::vector<std::string> parts;
    std::size_t pos = 0;
    // "/a/../b/" splits into "", "a", "..", "b" and "", which leaves "/b".
    while (pos <= whole.size()) {
        std::size_t next = whole.find('/', pos);
        if (next == std::string::npos) next = whole.size();
        std::string part = whole.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = next + 1;
    }

    std::string out;
    for (const auto& p : parts) {
        out += '/';
        out += p;
    }
    if (out.empty()) out.push_back('/');
    // "/ab" has 3 characters and needs a limit of at least 4.
    if (out.size() >= limit) return std::nullopt;
    return out;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace platform
