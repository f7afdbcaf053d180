// Mapping of client paths to database manager servers.
//
// A path is first made full, as the client sees it:
// - a UNC path (two separators, '\' or '/', at the front) is already full; its
//   separators become '\' and "." and ".." components are resolved below
//   \\server\share;
// - a drive path "X:..." is taken from the drive's root; when the drive is a
//   network drive (platform::drive_connection) its remote name, without a
//   trailing '\', replaces "X:"; a local drive gives no candidate;
// - any other path is a path of this machine: '\' becomes '/' and it is made
//   full from the current folder (platform::full_path).
// A candidate of more than 260 characters is no candidate.
//
// The candidate is compared with each server from the head of the list: a
// server matches when its clientpath is not empty and the candidate begins
// with it, ignoring letter case and taking '\' and '/' as the same separator.
// The first match wins. With a serverpath, the rest of the candidate after
// the prefix is joined to it with one '\' between them (every '/' of the rest
// turned into '\'), and when the serverpath begins with '/' every '\' of the
// result becomes '/'; without one the candidate itself goes to the server.
#pragma once

#include "orv/name/serverinfo.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>

namespace orv {

// Full paths of the mapping hold at most this many characters.
inline constexpr std::size_t kMaxClientPath = 260;

// Where a mapped path goes.
struct ClientPathTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string path; // the server-side path
};

// The full path of `path` as the mapping compares it; nullopt when there is
// none (too long, a local drive, no current folder).
std::optional<std::string> ClientFullPath(const std::string& path);

// The server `path` maps to, or nullopt when it maps to none of `servers`.
std::optional<ClientPathTarget> MapClientPath(const std::string& path,
                                              const std::list<Cserverinfo>& servers);

} // namespace orv
