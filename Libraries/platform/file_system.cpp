/*
 * Wraps single system calls on a path and turns their errno into Windows error numbers.
 */
#include "platform/file_system.h"

#include "platform/timing.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

WinError create_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0)
        return winerr::Success;
    const int err = errno;
    if (err == EEXIST)
        return winerr::AlreadyExists;
    return err == ENOENT ? winerr::PathNotFound : FromErrno(err);
}

WinError file_creation_time(const std::string& path, std::uint64_t& file_time) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) {
        const int err = errno;
        return err == ENOENT ? winerr::FileNotFound : FromErrno(err);
    }
    // statx succeeds even where no birth time is kept, so the returned mask, not the result, tells
    // whether stx_btime was filled in.
    const statx_timestamp& ts = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
    file_time = file_time_from_unix(ts.tv_sec, ts.tv_nsec);
    return winerr::Success;
}

WinError set_file_read_only(const std::string& path, bool read_only) {
    struct stat st {};
    // stat and chmod both follow a symbolic link, so the file it points to is changed.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        return err == ENOENT ? winerr::FileNotFound : FromErrno(err);
    }
    // Drops the file type but keeps the set-id and sticky bits. Setting read-only turns 0664 into
    // 0444; clearing it then gives 0644, as the group's write bit is not remembered.
    mode_t mode = st.st_mode & 07777;
    mode =
        read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0)
        return FromErrno(errno);
    return winerr::Success;
}

} // namespace platform
