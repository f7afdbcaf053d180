// Folder listings the way a Windows folder search gives them: the entries of
// one folder whose names match a pattern with wildcards (platform/wildcard.h),
// each with its kind, size, read-only flag and last-write time.
#pragma once

#include "platform/winerror.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FolderEntry {
    std::string name;
    bool is_folder = false;
    // A regular file (not a folder, pipe, socket or device).
    bool is_file = false;
    // The name is a symbolic link. The other fields describe what it points
    // to; a link that points nowhere is neither a folder nor a file and has
    // the time of the link itself.
    bool is_link = false;
    // No write permission bit at all (owner, group and others).
    bool read_only = false;
    // The size of a file; 0 for anything else.
    std::uint64_t size = 0;
    // Last write as a Windows file time: 100-ns intervals since 1601-01-01 UTC.
    std::uint64_t last_write_time = 0;
};

// The entries of `folder` (a Linux path; empty for the current folder) whose
// names match `pattern`, in the order the folder gives them; "." and ".." are
// never listed, nor an entry that goes away while it is being looked at.
// PathNotFound (3) when the folder is missing or is not a folder, FileNotFound
// (2) when no name matches, AccessDenied (5) when it cannot be read; entries
// is empty after any failure.
WinError find_files(const std::string& folder, std::string_view pattern,
                    std::vector<FolderEntry>& entries);

} // namespace platform
