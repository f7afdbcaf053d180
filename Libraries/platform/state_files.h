// Files of the state folder that stands in for the service control manager,
// the event log and the registry. The folder is named by MEROVANE_SYSROOT
// (default /var/lib/merovane/sys). There is no resident daemon: every process
// that uses these stand-ins works on the files under locks.
#pragma once

#include "platform/winerror.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace state {

// The state folder: MEROVANE_SYSROOT, or /var/lib/merovane/sys.
std::string SystemRoot();

// Creates the folder and its parents (mode 0755). Success or a Windows number.
WinError MakeFolders(const std::string& path);

// Reads a whole file; FileNotFound (2) when it does not exist.
WinError ReadWholeFile(const std::string& path, std::string& content);

// Replaces a file atomically: writes a temporary file beside it, syncs it and
// renames it over the old one, so readers see the old or the new content.
WinError ReplaceFile(const std::string& path, std::string_view content);

// Names used for files under the state folder (service names, registry key
// components, window classes) must stay one plain path component: not empty,
// at most 256 characters, no '/', '\\' or control characters, not "." or "..".
bool IsSafeComponent(std::string_view name);

// One field of a line-based state file: backslash, tab, carriage return and
// line feed are written as \\, \t, \r and \n, so a field never breaks its
// line or its tab-separated record. UnescapeField reverses it.
std::string EscapeField(std::string_view text);
std::string UnescapeField(std::string_view text);
// The tab-separated fields of one record line, still escaped; a line without
// a tab is one field.
std::vector<std::string> SplitFields(std::string_view line);

// An open-file-description lock on a whole file. The lock belongs to this
// object's open file: another opener (another process, or another descriptor
// in this process) conflicts with it, and closing the file drops it.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    // Opens (creating) the file and takes an exclusive lock, waiting for it.
    WinError Acquire(const std::string& path);
    // Opens (creating) the file and takes an exclusive lock without waiting;
    // LockViolation (33) when another opener holds it.
    WinError TryAcquire(const std::string& path);
    // Adopts a descriptor whose open file already holds the lock.
    void Adopt(int fd);
    void Release();

    bool Held() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // True when some opener holds a lock on the file (false when it does not
    // exist).
    static bool IsLocked(const std::string& path);

private:
    WinError Lock(const std::string& path, bool wait);
    int fd_ = -1;
};

} // namespace state
} // namespace platform
