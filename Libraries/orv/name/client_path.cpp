/*
 * Decides which configured server serves a client path and what the path is called there.
 * MapClientPath lets ClientFullPath bring the path into full form, compares that with the prefixes
 * in list order and builds the target from the first match. Two leading separators lead to
 * UncFullPath, a drive letter to DriveFullPath, and other paths to the platform's resolver. An
 * empty optional means that no mapping applies.
 */
#include "orv/name/client_path.h"

#include "platform/drive_connection.h"
#include "platform/path.h"

#include <cctype>
#include <vector>

namespace orv {
namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// `rest` split at separators with "." dropped and ".." removing the component
// before it (never more than there are), joined again with '\'.
std::string ResolveComponents(const std::string& rest) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The parts work as a stack: "a\.\b\..\c" pushes a and b, pops b, pushes c and gives "a\c".
    // Empty parts from doubled or trailing separators vanish.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end]))
            ++end;
        const std::string part = rest.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty())
            joined += '\\';
        joined += part;
    }
    return joined;
}

std::optional<std::string> UncFullPath(const std::string& path) {
    // \\server\share stays; only what lies below the share is resolved.
    std::size_t pos = 2;
    std::string head = "\\\\";
    // Copies server and share, each with a closing separator if the path has one. For
    // "//srv/data/x" the head becomes "\\srv\data\" and pos ends at the x.
    for (int component = 0; component < 2 && pos < path.size(); ++component) {
        std::size_t end = pos;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        head.append(path, pos, end - pos);
        if (end < path.size())
            head += '\\';
        pos = end + 1;
    }
    std::string full = head;
    // When the path ends within the server or share name, pos is one past its size and substr
    // would throw.
    if (pos < path.size())
        full += ResolveComponents(path.substr(pos));
    return full;
}

std::optional<std::string> DriveFullPath(const std::string& path) {
    const std::optional<std::string> remote = platform::drive_connection(path[0]);
    if (!remote)
        return std::nullopt;
    std::string share = *remote;
    if (!share.empty() && share.back() == '\\')
        share.pop_back();
    // Skips the letter and colon. With P: connected to \\srv\data, both "P:\x" and "P:x" become
    // "\\srv\data\x".
    return share + '\\' + ResolveComponents(path.substr(2));
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i];
        const char b = prefix[i];
        if (IsSeparator(a) && IsSeparator(b))
            continue;
        if (std::tolower(static_cast<unsigned char>(a)) !=
            std::tolower(static_cast<unsigned char>(b)))
            return false;
    }
    return true;
}

std::string JoinServerPath(const std::string& serverpath, std::string rest) {
    for (char& c : rest)
        if (c == '/')
            c = '\\';
    std::size_t skip = 0;
    while (skip < rest.size() && rest[skip] == '\\')
        ++skip;
    rest.erase(0, skip);
    // Serverpath "/data" and rest "\sub\f" first join to "/data\sub\f"; the leading '/' then turns
    // this into "/data/sub/f". An empty rest gives the serverpath itself, without an added
    // separator.
    std::string joined = serverpath;
    if (!rest.empty()) {
        if (!joined.empty() && !IsSeparator(joined.back()))
            joined += '\\';
        joined += rest;
    }
    if (!serverpath.empty() && serverpath[0] == '/')
        for (char& c : joined)
            if (c == '\\')
                c = '/';
    return joined;
}

} // namespace

std::optional<std::string> ClientFullPath(const std::string& path) {
    std::optional<std::string> full;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        full = UncFullPath(path);
    } else if (path.size() >= 2 && path[1] == ':' &&
               std::isalpha(static_cast<unsigned char>(path[0]))) {
        full = DriveFullPath(path);
    } else {
        std::string local = path;
        for (char& c : local)
            if (c == '\\')
                c = '/';
        full = platform::full_path(local, kMaxClientPath + 1);
    }
    if (full && full->size() > kMaxClientPath)
        return std::nullopt;
    return full;
}

std::optional<ClientPathTarget> MapClientPath(const std::string& path,
                                              const std::list<Cserverinfo>& servers) {
    // Without servers the path is not even resolved, which spares the drive and folder lookups.
    if (servers.empty())
        return std::nullopt;
    const std::optional<std::string> candidate = ClientFullPath(path);
    if (!candidate)
        return std::nullopt;
    for (const Cserverinfo& server : servers) {
        // An empty prefix would match every candidate, so such an entry is passed over.
        if (server.clientpath.empty() || !StartsWithIgnoringCase(*candidate, server.clientpath))
            continue;
        ClientPathTarget target{server.host, server.port, *candidate};
        // The prefix was matched character for character, so its length is also the number of
        // candidate characters to cut off.
        if (server.serverpath)
            target.path =
                JoinServerPath(*server.serverpath, candidate->substr(server.clientpath.size()));
        return target;
    }
    return std::nullopt;
}

} // namespace orv
