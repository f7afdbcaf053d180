/*
 * Renames and unlinks by path, and on failure looks at the file system again to choose the Windows
 * error. That second look is needed because ENOENT does not say which name or folder was missing.
 */
#include "platform/file_operations.h"

#include "platform/file.h"
#include "platform/path.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// lstat does not follow links, so a dangling link still counts as an existing name.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// 2 when the missing name's folder exists, else 3.
WinError missing(const std::string& path) {
    struct stat st {};
    const std::string folder = folder_of(path);
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? winerr::FileNotFound
                                                                   : winerr::PathNotFound;
}

// A failed move: ENOENT names the source when it is missing, else the target's
// folder.
WinError move_error(int err, const std::string& from) {
    // Moving "a/x" to "b/x": if "a/x" exists, folder "b" must be the missing part, giving 3. If
    // not, the answer is 2 when "a" exists and 3 when it does not.
    if (err == ENOENT)
        return exists(from) ? winerr::PathNotFound : missing(from);
    if (err == EISDIR || err == ENOTEMPTY)
        return winerr::AccessDenied;
    return FromErrno(err);
}

} // namespace

WinError move_file(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return winerr::Success;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace rename: check, then rename.
        if (exists(to))
            return winerr::AlreadyExists;
        if (::rename(from.c_str(), to.c_str()) == 0)
            return winerr::Success;
        err = errno;
    }
    if (err == EEXIST)
        return winerr::AlreadyExists;
    return move_error(err, from);
}

WinError move_file_replacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
        return winerr::Success;
    return move_error(errno, from);
}

WinError delete_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0)
        return winerr::Success;
    // Kept before missing() runs, as its stat call may change errno.
    const int err = errno;
    return err == ENOENT ? missing(path) : FromErrno(err);
}

} // namespace platform
