/*
 * Rewrites a path in two stages: native_path first settles separators and the drive letter as
 * plain text, then match_case compares the result with the disk. The disk is searched only if the
 * path does not exist as written, so a correctly spelled path costs a single lstat.
 */
#include "platform/native_path.h"

#include "platform/text_case.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace platform {

namespace {

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// lstat does not follow links, so a dangling link counts as an existing name.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The first name in `folder` (byte order) that equals `name` ignoring case.
std::optional<std::string> find_no_case(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return std::nullopt;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view n = entry->d_name;
        if (n != "." && n != ".." && equals_ignoring_case(n, name))
            found.emplace_back(n);
    }
    ::closedir(dir);
    if (found.empty())
        return std::nullopt;
    // readdir gives names in no fixed order; taking the smallest makes the choice repeatable.
    return *std::min_element(found.begin(), found.end());
}

// With /srv/Data on disk, "/srv/data/new.txt" becomes "/srv/Data/new.txt": "srv" exists, "data" is
// found as "Data", and "new.txt" matches nothing and stays.
std::string match_case(const std::string& path) {
    if (path.empty() || exists(path))
        return path;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = path.find('/', pos);
        parts.push_back(
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    std::string out;
    bool matching = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        const std::string& part = parts[i];
        // Empty parts come from a leading, doubled or trailing slash and are copied, so the
        // slashes survive. Once matching is false the disk is no longer asked.
        if (!matching || part.empty() || part == "." || part == ".." || exists(out + part)) {
            out += part;
            continue;
        }
        // An empty `out` means the first part of a relative path, which is looked up in the
        // current folder.
        std::optional<std::string> found = find_no_case(out.empty() ? "." : out, part);
        if (found) {
            out += *found;
        } else {
            out += part;
            matching = false;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> drive_folder(char letter, const DriveTable* drives) {
    if (!is_letter(letter))
        return std::nullopt;
    const char key = ascii_upper(letter);
    if (drives != nullptr) {
        auto it = drives->find(key);
        // An empty table entry does not end the search; the environment variable is still tried.
        if (it != drives->end() && !it->second.empty())
            return it->second;
    }
    const std::string variable = std::string("MEROVANE_DRIVE_") + key;
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> native_path(std::string_view path, const DriveTable* drives) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
        std::optional<std::string> folder = drive_folder(p[0], drives);
        if (!folder)
            return std::nullopt;
        std::string base = *folder;
        std::replace(base.begin(), base.end(), '\\', '/');
        // Trailing slashes go so that joining adds exactly one, but a drive mapped to "/" keeps
        // it. With X mapped to "/srv/x/", both "X:a" and "X:/a" give "/srv/x/a".
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        const std::string rest = p.substr(2);
        if (rest.empty())
            p = base;
        else if (base == "/")
            p = rest[0] == '/' ? rest : "/" + rest;
        else
            p = rest[0] == '/' ? base + rest : base + "/" + rest;
    }
    return match_case(p);
}

} // namespace platform
