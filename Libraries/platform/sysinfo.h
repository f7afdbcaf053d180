// Facts about the running program and machine: the program's own path, the
// computer name, the name of the user the process runs as and the system folder.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Full path of the running executable (/proc/self/exe); nullopt when it cannot be read.
std::optional<std::string> program_path();

// The machine's host name; nullopt when it cannot be read.
std::optional<std::string> computer_name();

// Login name of the effective user; nullopt when the user has no entry.
std::optional<std::string> user_name();

// The system folder that stands in for the Windows directory: the value of
// MEROVANE_WINDIR when it is set and not empty, otherwise "/etc/merovane".
// Returned as given, with no separator added or removed.
std::string windows_directory();

} // namespace platform
