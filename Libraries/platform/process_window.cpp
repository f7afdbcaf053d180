#include "platform/process_window.h"

#include "platform/state_files.h"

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
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int Connect(const std::string& path) {
    sockaddr_un addr;
    if (!Address(path, addr))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReadAll(int fd, void* data, std::size_t size) {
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

} // namespace

ProcessWindow::ProcessWindow(std::string root) : root_(std::move(root)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

ProcessWindow::ProcessWindow() : ProcessWindow(state::SystemRoot()) {}

ProcessWindow::~ProcessWindow() {
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    for (int& fd : wake_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

std::string ProcessWindow::SocketPath(const std::string& root, const std::string& class_name,
                                      std::uint32_t pid) {
    return root + "/windows/" + class_name + "." + std::to_string(pid) + ".sock";
}

bool ProcessWindow::Find(const std::string& root, const std::string& class_name,
                         std::uint32_t pid) {
    if (!state::IsSafeComponent(class_name))
        return false;
    const int fd = Connect(SocketPath(root, class_name, pid));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

WinError ProcessWindow::Create(const std::string& class_name) {
    if (!state::IsSafeComponent(class_name))
        return winerr::InvalidName;
    if (listener_ >= 0)
        return winerr::AlreadyExists;
    if (const WinError err = state::MakeFolders(root_ + "/windows"))
        return err;
    const std::string path = SocketPath(root_, class_name, static_cast<std::uint32_t>(::getpid()));
    sockaddr_un addr;
    if (!Address(path, addr))
        return winerr::InvalidName;
    if (wake_[0] < 0)
        return winerr::TooManyOpenFiles;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FromErrno(errno);
    ::unlink(path.c_str()); // left by an earlier process with the same id
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        return FromErrno(err);
    }
    listener_ = fd;
    path_ = path;
    return winerr::Success;
}

void ProcessWindow::Destroy() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

void ProcessWindow::RunMessageLoop(const Handler& handler) {
    while (listener_ >= 0) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        timeval timeout{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::uint32_t message[3];
        if (ReadAll(client, message, sizeof message)) {
            if (handler)
                handler(message[0], message[1], message[2]);
            const char ack = 1;
            ::send(client, &ack, 1, MSG_NOSIGNAL);
        }
        ::close(client);
    }
    // The window is gone with its loop: nobody finds it or waits on it.
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
        listener_ = -1;
    }
}

WinError ProcessWindow::Post(const std::string& root, const std::string& class_name,
                             std::uint32_t pid, std::uint32_t message, std::uint32_t wparam,
                             std::uint32_t lparam) {
    if (!state::IsSafeComponent(class_name))
        return winerr::InvalidWindowHandle;
    const int fd = Connect(SocketPath(root, class_name, pid));
    if (fd < 0)
        return winerr::InvalidWindowHandle;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::uint32_t out[3] = {message, wparam, lparam};
    char ack = 0;
    const bool ok = ::send(fd, out, sizeof out, MSG_NOSIGNAL) == sizeof out && ReadAll(fd, &ack, 1);
    ::close(fd);
    return ok ? winerr::Success : winerr::BrokenPipe;
}

} // namespace platform
