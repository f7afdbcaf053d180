#include "platform/root_folder.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Symbolic links followed in one walk before it is refused (the kernel's own limit).
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when it cannot rule out that a ".." raced with a
// rename; it is asked again this often before the walk takes over.
constexpr int kRaceRetries = 16;

std::atomic<bool> g_noOpenat2{false};

void Split(const std::string& path, std::deque<std::string>& into, bool atFront) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > pos)
            names.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    if (atFront)
        into.insert(into.begin(), names.begin(), names.end());
    else
        into.insert(into.end(), names.begin(), names.end());
}

// The folders a walk has entered below its base, closed when it ends.
class FolderStack {
public:
    explicit FolderStack(int base) : base_(base) {}
    ~FolderStack() {
        for (int fd : fds_)
            ::close(fd);
    }
    FolderStack(const FolderStack&) = delete;
    FolderStack& operator=(const FolderStack&) = delete;

    int Current() const { return fds_.empty() ? base_ : fds_.back(); }
    bool AtBase() const { return fds_.empty(); }
    void Enter(int fd) { fds_.push_back(fd); }
    void Leave() {
        ::close(fds_.back());
        fds_.pop_back();
    }

private:
    int base_;
    std::vector<int> fds_;
};

int Fail(int err) {
    errno = err;
    return -1;
}

} // namespace

RootFolder::~RootFolder() {
    if (fd_ >= 0)
        ::close(fd_);
}

WinError RootFolder::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? winerr::PathNotFound : FromErrno(errno);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    path_ = path;
    return winerr::Success;
}

std::optional<std::string> RootFolder::Below(const std::string& path) const {
    if (path_.empty() || path.compare(0, path_.size(), path_) != 0)
        return std::nullopt;
    if (path.size() == path_.size())
        return std::string();
    if (path_.back() == '/')
        return path.substr(path_.size());
    if (path[path_.size()] != '/')
        return std::nullopt;
    return path.substr(path_.size() + 1);
}

int open_beneath(int base, const std::string& relative, int flags, mode_t mode) {
    if (!g_noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
        how.mode = creates ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const char* path = relative.empty() ? "." : relative.c_str();
        for (int attempt = 0; attempt <= kRaceRetries; ++attempt) {
            const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == ENOSYS) {
                g_noOpenat2.store(true, std::memory_order_relaxed);
                break;
            }
            // A filter that forbids the call answers EPERM: the walk decides.
            if (errno != EPERM && errno != E2BIG)
                return -1;
            break;
        }
    }
    return open_beneath_walk(base, relative, flags, mode);
}

int open_beneath_walk(int base, const std::string& relative, int flags, mode_t mode) {
    if (!relative.empty() && relative[0] == '/')
        return Fail(EXDEV);
    std::deque<std::string> pending;
    Split(relative, pending, false);
    FolderStack folders(base);
    int links = 0;

    // Reads the link `name` in the current folder and puts its target's names
    // in front of the rest. A name that is no link any more (it was swapped
    // between the two looks) is put back to be looked at again. 0, or the
    // errno that ends the walk (`notLink` for a name that is neither).
    auto follow = [&](const std::string& name, int notLink) {
        if (++links > kMaxLinks)
            return ELOOP;
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(folders.Current(), name.c_str(), target, sizeof target);
        if (n < 0 && errno == EINVAL) {
            struct stat st{};
            if (::fstatat(folders.Current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return errno;
            if (notLink == ENOTDIR && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
                return notLink;
            pending.push_front(name);
            return 0;
        }
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) >= sizeof target)
            return ENAMETOOLONG;
        if (target[0] == '/')
            return EXDEV;
        Split(std::string(target, static_cast<std::size_t>(n)), pending, true);
        return 0;
    };

    for (;;) {
        if (pending.empty()) // the walk ends at a folder
            return ::openat(folders.Current(), ".", flags, mode);
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            if (folders.AtBase())
                return Fail(EXDEV);
            folders.Leave();
            continue;
        }
        if (!pending.empty()) {
            const int fd =
                ::openat(folders.Current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                folders.Enter(fd);
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP)
                return -1;
            if (const int err = follow(name, ENOTDIR))
                return Fail(err);
            continue;
        }
        const int fd = ::openat(folders.Current(), name.c_str(), flags | O_NOFOLLOW, mode);
        if (fd >= 0)
            return fd;
        // O_NOFOLLOW met a symbolic link as the last name: walk its target,
        // unless the caller asked for no links. (O_CREAT with O_EXCL refuses
        // a link with EEXIST on its own.)
        if (errno != ELOOP || (flags & O_NOFOLLOW) != 0)
            return -1;
        if (const int err = follow(name, ELOOP))
            return Fail(err);
    }
}

} // namespace platform
