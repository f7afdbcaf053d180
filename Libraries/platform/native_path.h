// Windows-form paths turned into Linux paths.
//
// The suite passes paths the way it writes them on Windows: with '\' as the
// separator, drive letters ("X:\data\file") and names whose case need not
// match the files on disk. native_path turns such a path into one that Linux
// can open:
// - every '\' becomes '/';
// - a drive letter X: at the front is replaced by the folder the drive maps
//   to: the caller's drive table first (a server fills it from its settings),
//   then the environment variable MEROVANE_DRIVE_X (upper-case letter). "X:"
//   alone is the folder itself; "X:rest" and "X:\rest" are both taken below it.
//   A drive that maps nowhere (no entry, or an empty one) gives nullopt;
// - when the path so formed does not exist, its components are matched
//   against the names on disk ignoring case (ASCII), from the left, as far as
//   they match; the first component that matches nothing and everything after
//   it are kept as written (a file about to be created keeps its name). When
//   several names differ only in case, the exact one wins, else the first in
//   byte order.
// Nothing else is changed: relative paths stay relative, "." and ".." stay.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Drive letters (upper case, 'A' to 'Z') to Linux folders.
using DriveTable = std::map<char, std::string>;

// The folder drive `letter` (either case) maps to: the table's entry, else
// MEROVANE_DRIVE_<letter>; nullopt when neither names a folder.
std::optional<std::string> drive_folder(char letter, const DriveTable* drives = nullptr);

// The Linux form of `path` as described above; nullopt only for a drive letter
// that maps nowhere.
std::optional<std::string> native_path(std::string_view path, const DriveTable* drives = nullptr);

} // namespace platform
