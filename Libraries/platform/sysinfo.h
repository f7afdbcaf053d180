// Facts about the running program and machine: the program's own path, the
// computer name, the name of the user the process runs as, the system folder
// and the operating system's name and version.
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

// The operating system's version: major, minor and build number. Here the
// kernel release: "6.1.0-18-amd64" gives 6, 1 and 0.
struct os_version_info {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
};
os_version_info os_version();
// The version numbers at the front of a kernel release text; missing or
// unreadable numbers are 0.
os_version_info parse_kernel_release(const std::string& release);

// The operating system's product name: PRETTY_NAME of /etc/os-release (else
// NAME there), else the kernel's name ("Linux").
std::string os_product_name();
// The product name from an os-release file; empty when the file has neither
// PRETTY_NAME nor NAME. Values may be quoted.
std::string os_release_name(const std::string& file);

// True when the machine runs a 64-bit system.
bool os_is_64bit();

} // namespace platform
