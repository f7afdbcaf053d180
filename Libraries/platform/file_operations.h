// Moving and deleting files by name, as Windows does it: a plain move never
// replaces an existing name, a replacing move does, and a symbolic link is
// moved or deleted as itself, never followed.
//
// Paths are Linux paths. Failures are Windows error numbers: FileNotFound (2)
// for a missing file, PathNotFound (3) when its folder is missing too.
#pragma once

#include "platform/winerror.h"

#include <string>

namespace platform {

// Moves (renames) `from` to `to`. An existing `to` is never replaced: it
// answers AlreadyExists (183) and both stay as they were, also when another
// process creates `to` at the same moment. Another file system answers
// NotSameDevice (17).
WinError move_file(const std::string& from, const std::string& to);

// Moves `from` to `to`, replacing a file (or link) of that name in one step,
// so that a reader of `to` sees the old or the new file, never a part of one.
// A folder in the way answers AccessDenied (5).
WinError move_file_replacing(const std::string& from, const std::string& to);

// Deletes the file (a link itself, not what it points to). A folder answers
// AccessDenied (5). An open file goes at once; who holds it open keeps reading
// it until they close it.
WinError delete_file(const std::string& path);

} // namespace platform
