/*
 * Wraps POSIX file calls into the operations that folders of line-based records need: creating
 * folders, reading and replacing whole files, holding an exclusive lock, and coding fields.
 * Failures come back as WinError values made from errno. FileLock owns one descriptor, and its
 * lock goes when that open file is closed. Records are built by escaping each field before joining
 * with tabs, so reading must split first and unescape afterwards.
 */
#include "platform/state_files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace state {

std::string SystemRoot() {
    const char* root = std::getenv("MEROVANE_SYSROOT");
    if (root != nullptr && root[0] != '\0')
        return root;
    return "/var/lib/merovane/sys";
}

WinError MakeFolders(const std::string& path) {
    if (path.empty())
        return winerr::PathNotFound;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash and the one found last. "/a/b" gives
        // "/a", then npos, for which substr yields the whole path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        // EEXIST is no failure, since parents usually exist and another process may create the
        // same folder at the same moment.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return FromErrno(errno);
    }
    struct stat st;
    // mkdir also answers EEXIST when the name belongs to a regular file, so only this check proves
    // that the path ends in a folder.
    if (::stat(path.c_str(), &st) != 0)
        return FromErrno(errno);
    return S_ISDIR(st.st_mode) ? winerr::Success : winerr::Directory;
}

// After a failed open the content is empty; after a failed read it holds the part read so far, so
// callers must look at the result first.
WinError ReadWholeFile(const std::string& path, std::string& content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close may change errno, so the cause is kept before cleaning up.
            const int err = errno;
            ::close(fd);
            return FromErrno(err);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return winerr::Success;
}

WinError ReplaceFile(const std::string& path, std::string_view content) {
    std::string temp = path + ".XXXXXX";
    // mkostemp writes the chosen name into temp, which the later unlink and rename calls rely on.
    // It creates the file with mode 0600, hence the fchmod below.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return FromErrno(err);
        }
        // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return FromErrno(err);
    }
    // The path now names a different inode. A lock held on the old file does not cover the new
    // one, so a lock guarding replaced content belongs on a separate file.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return FromErrno(err);
    }
    return winerr::Success;
}

bool IsSafeComponent(std::string_view name) {
    if (name.empty() || name.size() > 256 || name == "." || name == "..")
        return false;
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets UTF-8 names pass.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\')
            return false;
    }
    return true;
}

FileLock::~FileLock() {
    Release();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

WinError FileLock::Acquire(const std::string& path) {
    return Lock(path, true);
}

WinError FileLock::TryAcquire(const std::string& path) {
    return Lock(path, false);
}

// Any lock already held is dropped first, so a failed call leaves the object holding nothing. The
// zeroed flock means start 0 and length 0, which covers the whole file however it grows, and
// open-file-description locks require its l_pid to be 0.
WinError FileLock::Lock(const std::string& path, bool wait) {
    Release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return FromErrno(errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        // Either errno value may report a conflicting lock when not waiting.
        return (err == EAGAIN || err == EACCES) ? winerr::LockViolation : FromErrno(err);
    }
    fd_ = fd;
    return winerr::Success;
}

// Takes ownership: Release will close the descriptor. It must not be the one already held, which
// would be closed before being stored.
void FileLock::Adopt(int fd) {
    Release();
    fd_ = fd;
}

void FileLock::Release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Asks whether a write lock could be placed, without placing it; the kernel sets l_type to F_UNLCK
// if so. The answer may be outdated as soon as it returns.
bool FileLock::IsLocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    ::close(fd);
    return rc == 0 && fl.l_type != F_UNLCK;
}

std::string EscapeField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::vector<std::string> SplitFields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        // Empty fields are kept: "a", two tabs and "b" give three fields, and an empty line gives
        // one empty field.
        const std::size_t tab = line.find('\t', start);
        fields.emplace_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    return fields;
}

std::string UnescapeField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // Consuming the escaped character here keeps pairs apart: two backslashes and a "t" become
        // one backslash and a "t", not a tab. An unknown escape yields its own character.
        const char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

} // namespace state
} // namespace platform
