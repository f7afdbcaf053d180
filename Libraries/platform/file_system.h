// Folders and file attributes the way Windows keeps them: creating one folder
// level, a file's creation time, and the read-only attribute.
//
// Paths are Linux paths. Failures are Windows error numbers.
#pragma once

#include "platform/winerror.h"

#include <cstdint>
#include <string>

namespace platform {

// Creates one folder level (its parent must exist). AlreadyExists (183) when
// the name exists, whatever it is; PathNotFound (3) when the parent is missing.
WinError create_folder(const std::string& path);

// The creation time of a file (not following a symbolic link: the link's own)
// as a Windows file time. Linux keeps it as the birth time; a file system
// without birth times gives the last-write time instead, the closest time it
// keeps that moving or renaming the file does not change.
WinError file_creation_time(const std::string& path, std::uint64_t& file_time);

// Read-only means no write permission bit at all. Setting it clears every write
// bit; clearing it gives the owner write permission again.
WinError set_file_read_only(const std::string& path, bool read_only);

} // namespace platform
