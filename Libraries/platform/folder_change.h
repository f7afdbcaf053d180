// Folder change notifications: a handle that becomes signalled when a name in
// one folder (not in its subfolders) is created, deleted, or renamed or moved
// in or out, and stays signalled until it is re-armed. Backed by inotify; the
// descriptor is close-on-exec and can be waited for with other handles
// (platform/wait.h).
//
// A write into an existing file changes no name and signals nothing.
#pragma once

#include "platform/winerror.h"

#include <string>

namespace platform {

class FolderChangeNotification {
public:
    FolderChangeNotification() = default;
    ~FolderChangeNotification();
    FolderChangeNotification(const FolderChangeNotification&) = delete;
    FolderChangeNotification& operator=(const FolderChangeNotification&) = delete;
    FolderChangeNotification(FolderChangeNotification&& other) noexcept;
    FolderChangeNotification& operator=(FolderChangeNotification&& other) noexcept;

    // Starts watching `folder` (a Linux path), closing an earlier watch first.
    // PathNotFound (3) when the folder is missing, Directory (267) when it is
    // not a folder, AccessDenied (5), TooManyOpenFiles (4) when the system
    // gives no more watches.
    WinError Open(const std::string& folder);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Clears the signal by taking in every change that has arrived; a change
    // after this signals the handle again. Once the folder has been removed or
    // moved away the watch is of no more use: every re-arm then fails with
    // PathNotFound (3), and the owner closes it and opens a new one when the
    // folder is back. InvalidHandle (6) when not open.
    WinError Rearm();

    // Readable while signalled. Only for waiting.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool gone_ = false;
};

} // namespace platform
