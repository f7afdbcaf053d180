/*
 * Watches one folder through an inotify descriptor that becomes readable when a name in it changes
 * or the folder goes away. Open sets up the watch, and Rearm empties the queue so that the
 * descriptor is quiet until the next change. What changed is not kept, except that the folder is
 * gone, which is remembered until Close.
 */
#include "platform/folder_change.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Changes of names, and the folder itself going away.
constexpr std::uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// ENOSPC here is inotify's sign that the limit on watches is reached, not a full disk, hence the
// same answer as for running out of descriptors.
WinError open_error(int err) {
    switch (err) {
    case ENOENT:
        return winerr::PathNotFound;
    case ENOTDIR:
        return winerr::Directory;
    case EMFILE:
    case ENFILE:
    case ENOSPC:
        return winerr::TooManyOpenFiles;
    default:
        return FromErrno(err);
    }
}

} // namespace

FolderChangeNotification::~FolderChangeNotification() {
    Close();
}

FolderChangeNotification::FolderChangeNotification(FolderChangeNotification&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), gone_(std::exchange(other.gone_, false)) {}

FolderChangeNotification&
FolderChangeNotification::operator=(FolderChangeNotification&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        gone_ = std::exchange(other.gone_, false);
    }
    return *this;
}

WinError FolderChangeNotification::Open(const std::string& folder) {
    Close();
    // Non-blocking is essential: Rearm reads until the queue is empty and would otherwise hang on
    // its last read.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return open_error(errno);
    const std::string path = folder.empty() ? std::string(".") : folder;
    // IN_ONLYDIR makes a path that is not a folder fail with ENOTDIR instead of being watched as a
    // file.
    if (::inotify_add_watch(fd, path.c_str(), kNameChanges | kFolderGone | IN_ONLYDIR) < 0) {
        const int err = errno;
        ::close(fd);
        return open_error(err);
    }
    fd_ = fd;
    return winerr::Success;
}

void FolderChangeNotification::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    gone_ = false;
}

WinError FolderChangeNotification::Rearm() {
    if (fd_ < 0)
        return winerr::InvalidHandle;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EAGAIN: everything taken in
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.mask & kFolderGone)
                gone_ = true;
            // Records vary in length, as a padded name of event.len bytes follows the fixed part:
            // 16 bytes plus a len of 16 puts the next record 32 further on.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    return gone_ ? winerr::PathNotFound : winerr::Success;
}

} // namespace platform
