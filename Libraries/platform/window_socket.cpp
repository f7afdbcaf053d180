/*
 * Runs both ends of a Unix stream socket with blocking calls and one poll loop. On the listening
 * side, Listen binds the path, then Serve polls the listener together with the read end of the
 * wake pipe and passes each accepted client to the callback. On the connecting side, a descriptor
 * from Connect goes to Exchange, which sends, reads through ReadAll and closes it. The pipe lives
 * as long as the object, while the listener can be closed and opened again in between.
 */
#include "platform/window_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

bool Address(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The terminating null needs room too: with the 108 bytes Linux gives sun_path, a path of 107
    // bytes fits and one of 108 is refused.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void SetReceiveTimeout(int fd, int seconds) {
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

} // namespace

WindowSocket::WindowSocket() {
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

WindowSocket::~WindowSocket() {
    Close();
    for (int& fd : wake_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool WindowSocket::FitsAddress(const std::string& path) {
    sockaddr_un addr;
    return Address(path, addr);
}

WinError WindowSocket::Listen(const std::string& path) {
    sockaddr_un addr;
    if (!Address(path, addr))
        return winerr::InvalidName;
    if (wake_[0] < 0)
        return winerr::TooManyOpenFiles;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FromErrno(errno);
    ::unlink(path.c_str()); // left by an owner that died; callers make sure none lives
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return FromErrno(err);
    }
    Close();
    listener_ = fd;
    path_ = path;
    return winerr::Success;
}

void WindowSocket::Close() {
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
        listener_ = -1;
    }
}

void WindowSocket::Wake() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

bool WindowSocket::Serve(const std::function<bool(int client)>& serve) {
    while (listener_ >= 0) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Looked at before the listener, so a wake wins over a client that is already waiting. The
        // byte is not read out, which is what keeps later calls returning at once.
        if (fds[1].revents != 0)
            return true;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Clients are served in this one thread, so a silent one would otherwise hold up the rest:
        // after 2 seconds its recv fails and ReadAll returns false.
        SetReceiveTimeout(client, 2);
        const bool more = serve(client);
        ::close(client);
        if (!more)
            return false;
    }
    return false;
}

int WindowSocket::Connect(const std::string& path, WinError* no_socket) {
    sockaddr_un addr;
    if (!Address(path, addr))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (no_socket != nullptr)
            *no_socket = FromErrno(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WindowSocket::Exchange(int fd, const void* request, std::size_t request_size, void* answer,
                            std::size_t answer_size, int timeout_seconds) {
    SetReceiveTimeout(fd, timeout_seconds);
    // MSG_NOSIGNAL turns a peer that has gone away into a failed send instead of a SIGPIPE, which
    // would end the process by default.
    const bool ok = ::send(fd, request, request_size, MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request_size) &&
                    ReadAll(fd, answer, answer_size);
    ::close(fd);
    return ok;
}

bool WindowSocket::ReadAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace platform
