/*
 * Both Open overloads close what is held, then hand OpenWith a callback that opens by plain path
 * or below a RootFolder. OpenWith picks the open flags, settles the share-mode check with locks on
 * reserved bytes, and only then stores the descriptor and masks in the object. Reads, writes and
 * size changes test the stored access mask, because the descriptor often permits more than was
 * asked for. Locks and share modes live on the descriptor, so closing it gives them up. The
 * functions working below a root share one walk that yields the parent folder's descriptor and the
 * last name.
 */
#include "platform/file.h"

#include "platform/path.h"
#include "platform/root_folder.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Share-mode bytes: the rights an opener uses, then the rights it denies.
constexpr std::uint64_t kUseByte[3] = {File::kShareLockBase + 0, File::kShareLockBase + 1,
                                       File::kShareLockBase + 2};
// Index i stands for bit 1 << i of the access and share masks: 0 read, 1 write, 2 delete. OpenWith
// relies on this order in both arrays.
constexpr std::uint64_t kDenyByte[3] = {File::kShareLockBase + 3, File::kShareLockBase + 4,
                                        File::kShareLockBase + 5};
constexpr std::uint64_t kMaxPosition = static_cast<std::uint64_t>(INT64_MAX);

// Returns 0 or the errno value itself, so callers need not read errno afterwards. A wait cut short
// by a signal is taken up again.
int set_lock(int fd, short type, std::uint64_t offset, std::uint64_t length, bool wait) {
    // Zeroing matters: the open-file-description lock commands require l_pid to be 0.
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Opens the folder that holds `relative` below `root` (with `extra` open
// flags), the walk kept inside `root`; `leaf` is set to the last name of
// `relative`. -1 with errno set when it fails, EXDEV for a way out.
int open_folder_beneath(const RootFolder& root, const std::string& relative, int extra,
                        std::string& leaf) {
    // "a/b/c" splits into parent "a/b" and leaf "c"; a bare "c" has an empty parent; "a/" has an
    // empty leaf, which DeleteFile refuses.
    const std::size_t slash = relative.find_last_of('/');
    const std::string parent =
        slash == std::string::npos ? std::string() : relative.substr(0, slash);
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const int fd = open_beneath(root.Descriptor(), parent, O_DIRECTORY | O_CLOEXEC | extra, 0);
    // A loop of links is folded into the code for a way out, so callers have one errno to turn
    // into BadPathname.
    if (fd < 0 && errno == ELOOP)
        errno = EXDEV;
    return fd;
}

// True when another open file holds a lock on some byte of the range.
bool held_by_other(int fd, std::uint64_t offset, std::uint64_t length = 1) {
    struct flock fl{};
    // Asking about an exclusive lock finds shared and exclusive holders alike. Locks taken through
    // this same open file never conflict with the question, so an opener does not see its own
    // bytes. Nothing is locked by asking.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true; // cannot tell: treat as taken
    return fl.l_type != F_UNLCK;
}

bool folder_exists(const std::string& path) {
    const std::string folder = folder_of(path);
    if (folder == ".") return true; // the current folder
    struct stat st{};
    // stat follows links, so a link to a folder counts as a folder.
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

File::~File() { Close(); }

// The source is left with -1, so its destructor closes nothing and the locks move along with the
// descriptor.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), access_(other.access_), share_(other.share_), flags_(other.flags_) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The old descriptor must go before it is overwritten, or it would leak and keep its
        // locks. The self-assignment test keeps this from closing the very file being moved.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        access_ = other.access_;
        share_ = other.share_;
        flags_ = other.flags_;
    }
    return *this;
}

// Expects the object to be closed already, since fd_ is simply overwritten at the end. Until then
// the descriptor is a local that each failing path closes, which also withdraws the share bytes
// locked so far; the object stays closed.
template <typename OpenAt, typename FolderExists>
WinError File::OpenWith(OpenAt open_at, FolderExists folder_exists, unsigned access,
                        unsigned share, Disposition disposition, unsigned flags) {
    namedFolder_ = false;
    int create = 0;
    // CreateAlways adds no O_TRUNC, because the open itself would then cut the file before the
    // share check had a say. O_EXCL makes CreateNew fail with EEXIST, even when the name is a
    // dangling link.
    switch (disposition) {
    case Disposition::CreateNew: create = O_CREAT | O_EXCL; break;
    case Disposition::CreateAlways:
    case Disposition::OpenAlways: create = O_CREAT; break;
    case Disposition::OpenExisting: break;
    }

    // The descriptor is opened for reading and writing whenever the system
    // allows it, because locks (like Windows locks) must work whatever the
    // access asked for; the access mask is enforced here.
    bool needWrite = (access & AccessWrite) != 0 || disposition == Disposition::CreateAlways;
    const bool plainOnly = (flags & FlagPlainFileOnly) != 0;
    // No link is followed, and opening a pipe or device never waits.
    if (plainOnly) create |= O_NOFOLLOW | O_NONBLOCK;
    int fd = open_at(O_RDWR | O_CLOEXEC | create);
    // The second try is for callers that can live without writing: no permission, a read-only file
    // system, or a program being executed. Such a descriptor can still take the shared locks
    // below, but LockRange will answer AccessDenied on it.
    if (fd < 0 && !needWrite && (errno == EACCES || errno == EROFS || errno == ETXTBSY))
        fd = open_at(O_RDONLY | O_CLOEXEC | create);
    if (fd < 0 && plainOnly && (errno == ELOOP || errno == EISDIR)) return winerr::AccessDenied;
    if (fd >= 0 && plainOnly) {
        // The check is made on the open descriptor, not on the path, so swapping the name after
        // the open cannot change its answer.
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return winerr::AccessDenied;
        }
        // Reads and writes of the regular file block as usual.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (fd < 0) {
        // Saved first, because folder_exists makes system calls of its own that may overwrite
        // errno.
        int err = errno;
        namedFolder_ = err == EISDIR;
        // ENOENT alone does not tell a missing file from a missing folder, so the parent is looked
        // up to choose between 2 and 3.
        if (err == ENOENT) return folder_exists() ? winerr::FileNotFound : winerr::PathNotFound;
        if (err == EEXIST) return winerr::FileExists;
        if (err == EXDEV) return winerr::BadPathname; // a confined open met a way out
        return FromErrno(err);
    }

    // Announce the rights used and denied, then look for a clash with the other
    // openers. Two openers that clash and race both see each other at worst
    // (both fail); they can never both succeed.
    for (int bit = 0; bit < 3; ++bit) {
        // Example: access 3 (read and write) with share 1 (read) locks use bytes base+0 and
        // base+1, and deny bytes base+4 and base+5 for write and delete.
        unsigned mask = 1u << bit;
        // The locks are shared, so many openers can announce the same right at once. Announcing
        // must come before looking: if both openers looked first, each could miss the other.
        if ((access & mask) != 0 && set_lock(fd, F_RDLCK, kUseByte[bit], 1, false) != 0) {
            ::close(fd);
            return winerr::SharingViolation;
        }
        if ((share & mask) == 0 && set_lock(fd, F_RDLCK, kDenyByte[bit], 1, false) != 0) {
            ::close(fd);
            return winerr::SharingViolation;
        }
    }
    for (int bit = 0; bit < 3; ++bit) {
        unsigned mask = 1u << bit;
        // Each used right is tested against the others' denials and each denied right against
        // their use. With the opener above in place, a newcomer asking for write finds base+4 held
        // and is turned away; one that only reads and shares everything passes.
        bool clash = ((access & mask) != 0 && held_by_other(fd, kDenyByte[bit])) ||
                     ((share & mask) == 0 && held_by_other(fd, kUseByte[bit]));
        if (clash) {
            ::close(fd);
            return winerr::SharingViolation;
        }
    }

    // From here on the share mode is granted, so cutting the file cannot harm an opener that
    // clashes.
    if (disposition == Disposition::CreateAlways) {
        while (ftruncate(fd, 0) != 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return FromErrno(err);
        }
    }

    fd_ = fd;
    access_ = access;
    share_ = share;
    flags_ = flags;
    return winerr::Success;
}

WinError File::Open(const std::string& path, unsigned access, unsigned share, Disposition disposition,
                    unsigned flags) {
    Close();
    if (path.empty()) return winerr::PathNotFound;
    // 0666 applies only to a file being created, and the process umask takes bits away from it.
    return OpenWith([&path](int oflags) { return ::open(path.c_str(), oflags, 0666); },
                    [&path] { return folder_exists(path); }, access, share, disposition, flags);
}

WinError File::Open(const RootFolder& root, const std::string& relative, unsigned access,
                    unsigned share, Disposition disposition, unsigned flags) {
    Close();
    if (!root.IsOpen()) return winerr::InvalidHandle;
    // The descriptor is borrowed from the root and is not closed here.
    const int base = root.Descriptor();
    auto open_at = [&](int oflags) {
        const int fd = open_beneath(base, relative, oflags, 0666);
        // A way out of the folder, or a loop of links: the path is refused.
        if (fd < 0 && (errno == EXDEV || errno == ELOOP)) errno = EXDEV;
        return fd;
    };
    auto parent_exists = [&] {
        std::string leaf;
        // O_PATH is enough to learn that the folder exists and needs no read permission on it.
        const int fd = open_folder_beneath(root, relative, O_PATH, leaf);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    };
    return OpenWith(open_at, parent_exists, access, share, disposition, flags);
}

void File::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // With the masks cleared, a closed object reports no access, share mode or flags.
    access_ = share_ = flags_ = 0;
}

WinError File::CheckPosition(std::uint64_t offset) const {
    if (fd_ < 0) return winerr::InvalidHandle;
    // Positions end up in a signed off_t; a larger value would turn negative in the cast.
    if (offset > kMaxPosition) return winerr::NegativeSeek;
    return winerr::Success;
}

WinError File::ReadAt(void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done) {
    done = 0;
    if (WinError e = CheckPosition(offset)) return e;
    // The descriptor is usually open for both directions, so this test is what refuses a read that
    // was not asked for.
    if ((access_ & AccessRead) == 0) return winerr::AccessDenied;
    auto* p = static_cast<char*>(buffer);
    while (done < count) {
        // Reaching the highest position ends the read like the end of the file, with success and a
        // short count.
        if (offset + done > kMaxPosition) break;
        ssize_t n = pread(fd_, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FromErrno(errno);
        }
        if (n == 0) break; // end of file
        done += static_cast<std::size_t>(n);
    }
    return winerr::Success;
}

WinError File::WriteAt(const void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done) {
    done = 0;
    if (WinError e = CheckPosition(offset)) return e;
    if ((access_ & AccessWrite) == 0) return winerr::AccessDenied;
    const auto* p = static_cast<const char*>(buffer);
    // pwrite may take only part of the data, so the rest is sent from where it stopped. When a
    // later step fails, `done` still tells how much was written before.
    while (done < count) {
        ssize_t n = pwrite(fd_, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EFBIG) return winerr::DiskFull;
            return FromErrno(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return winerr::Success;
}

WinError File::Size(std::uint64_t& size) const {
    size = 0;
    if (fd_ < 0) return winerr::InvalidHandle;
    struct stat st{};
    if (fstat(fd_, &st) != 0) return FromErrno(errno);
    size = static_cast<std::uint64_t>(st.st_size);
    return winerr::Success;
}

WinError File::SetSize(std::uint64_t size) {
    if (fd_ < 0) return winerr::InvalidHandle;
    if (size > kMaxPosition) return winerr::NegativeSeek;
    if ((access_ & AccessWrite) == 0) return winerr::AccessDenied;
    while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        if (errno == EINTR) continue;
        if (errno == EFBIG) return winerr::DiskFull;
        return FromErrno(errno);
    }
    return winerr::Success;
}

bool File::StillNamed() const {
    struct stat st{};
    // Looks at the link count of the open file rather than at a path, so a rename leaves the
    // answer true, and so does another hard link.
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

WinError File::Flush() {
    if (fd_ < 0) return winerr::InvalidHandle;
    // EINVAL means this kind of file does not support syncing, which is taken as nothing to do.
    if (fsync(fd_) != 0 && errno != EINVAL) return FromErrno(errno);
    return winerr::Success;
}

WinError File::LockRange(std::uint64_t offset, std::uint64_t length, bool wait) {
    if (fd_ < 0) return winerr::InvalidHandle;
    // Length 0 is refused because fcntl reads it as "to the end", which would cover the share
    // bytes. The limit is tested by subtraction, as offset + length could wrap: at offset base-10
    // a length of 10 passes and 11 is refused.
    if (length == 0 || offset >= kShareLockBase || length > kShareLockBase - offset)
        return winerr::InvalidParameter;
    // A range this object already holds is granted again, since locks of one open file do not
    // conflict with each other.
    int err = set_lock(fd_, F_WRLCK, offset, length, wait);
    switch (err) {
    case 0: return winerr::Success;
    case EAGAIN: case EACCES: case EDEADLK: return winerr::LockViolation;
    case EBADF: return winerr::AccessDenied; // opened read-only: no exclusive locks
    default: return FromErrno(err);
    }
}

WinError File::UnlockRange(std::uint64_t offset, std::uint64_t length) {
    if (fd_ < 0) return winerr::InvalidHandle;
    if (length == 0 || offset >= kShareLockBase || length > kShareLockBase - offset)
        return winerr::InvalidParameter;
    // Unlocking a range that is not held succeeds, and unlocking part of a held range keeps the
    // rest locked.
    int err = set_lock(fd_, F_UNLCK, offset, length, false);
    return err == 0 ? winerr::Success : FromErrno(err);
}

WinError FlushFolderOf(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    WinError result = winerr::Success;
    if (fsync(fd) != 0 && errno != EINVAL) result = FromErrno(errno);
    ::close(fd);
    return result;
}

namespace {

// The error for a folder below a root that could not be opened.
WinError FolderOpenError(int err) {
    if (err == EXDEV) return winerr::BadPathname;
    // ENOTDIR means a step of the path is a file, so the folder asked for does not exist either.
    return err == ENOENT || err == ENOTDIR ? winerr::PathNotFound : FromErrno(err);
}

} // namespace

WinError DeleteFile(const RootFolder& root, const std::string& relative) {
    if (!root.IsOpen()) return winerr::InvalidHandle;
    std::string leaf;
    const int folder = open_folder_beneath(root, relative, O_PATH, leaf);
    if (folder < 0) return FolderOpenError(errno);
    WinError result = winerr::Success;
    // Names such as "a/" or "a/.." have no file name at the end, and ".." would point outside the
    // folder just opened.
    if (leaf.empty() || leaf == "." || leaf == "..")
        result = winerr::BadPathname;
    else if (::unlinkat(folder, leaf.c_str(), 0) != 0)
        result = errno == ENOENT ? winerr::FileNotFound : FromErrno(errno);
    ::close(folder);
    return result;
}

WinError FlushFolderOf(const RootFolder& root, const std::string& relative) {
    if (!root.IsOpen()) return winerr::InvalidHandle;
    std::string leaf;
    // fsync does not work on an O_PATH descriptor, so this walk opens the folder for reading,
    // unlike the one in DeleteFile.
    const int folder = open_folder_beneath(root, relative, O_RDONLY, leaf);
    if (folder < 0) return FolderOpenError(errno);
    WinError result = winerr::Success;
    if (fsync(folder) != 0 && errno != EINVAL) result = FromErrno(errno);
    ::close(folder);
    return result;
}

bool File::RangeLockedByOther(std::uint64_t offset, std::uint64_t length) const {
    // A closed file counts as locked, the same cautious answer held_by_other gives when the query
    // fails.
    return fd_ < 0 || held_by_other(fd_, offset, length);
}

WinError File::ProbeOtherOpeners() const {
    if (fd_ < 0) return winerr::InvalidHandle;
    // While the lease is held, another opener makes the system tell its holder
    // with a signal: SIGURG, which is ignored unless handled, not the default
    // SIGIO, which would end the process.
    ::fcntl(fd_, F_SETSIG, SIGURG);
    if (::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        return winerr::Success;
    }
    return errno == EAGAIN || errno == EBUSY ? winerr::SharingViolation : winerr::Success;
}

} // namespace platform
