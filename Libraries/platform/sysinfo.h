// Facts about the running program and machine: the program's own path, the
// computer name and the name of the user the process runs as.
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

} // namespace platform
