#include "platform/hidden_window.h"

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

HiddenWindow::HiddenWindow(std::string root) : root_(std::move(root)) {
    // Made here, so that a Destroy before the loop runs is not lost.
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

HiddenWindow::HiddenWindow() : HiddenWindow(state::SystemRoot()) {}

HiddenWindow::~HiddenWindow() {
    Close();
    for (int& fd : wake_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

std::string HiddenWindow::SocketPath(const std::string& root, const std::string& class_name) {
    return root + "/windows/" + class_name + ".sock";
}

bool HiddenWindow::Find(const std::string& root, const std::string& class_name) {
    if (!state::IsSafeComponent(class_name))
        return false;
    const int fd = Connect(SocketPath(root, class_name));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

WinError HiddenWindow::Create(const std::string& class_name) {
    if (!state::IsSafeComponent(class_name))
        return winerr::InvalidName;
    if (const WinError err = state::MakeFolders(root_ + "/windows"))
        return err;
    const std::string path = SocketPath(root_, class_name);
    sockaddr_un addr;
    if (!Address(path, addr))
        return winerr::InvalidName;
    if (Find(root_, class_name))
        return winerr::AlreadyExists;
    if (wake_[0] < 0)
        return winerr::TooManyOpenFiles;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FromErrno(errno);
    ::unlink(path.c_str()); // left by a window whose process died
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        return FromErrno(err);
    }
    listener_ = fd;
    path_ = path;
    return winerr::Success;
}

void HiddenWindow::Close() {
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
        listener_ = -1;
    }
}

void HiddenWindow::Destroy() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

int HiddenWindow::RunMessageLoop(const std::function<void()>& on_destroy) {
    bool destroyed = false;
    while (!destroyed && listener_ >= 0) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0) {
            destroyed = true;
            break;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        timeval timeout{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::uint32_t message[2];
        if (ReadAll(client, message, sizeof message)) {
            std::int64_t result = 0;
            switch (message[0]) {
            case WM_CLOSE: // default handling: destroy the window
                destroyed = true;
                break;
            case WM_QUERYENDSESSION:
            case WM_ENDSESSION:
                // A system shutdown ends the program; a logoff does not.
                if ((message[1] & ENDSESSION_LOGOFF) == 0)
                    destroyed = true;
                result = message[0] == WM_QUERYENDSESSION ? 1 : 0;
                break;
            default:
                break;
            }
            if (destroyed) {
                // The window is gone before the sender hears back, so a
                // "find" right after the answer no longer finds it.
                Close();
                if (on_destroy)
                    on_destroy();
            }
            ::send(client, &result, sizeof result, MSG_NOSIGNAL);
        }
        ::close(client);
    }
    if (listener_ >= 0) {
        Close();
        if (destroyed && on_destroy)
            on_destroy();
    }
    return 1;
}

WinError HiddenWindow::Send(const std::string& root, const std::string& class_name,
                            std::uint32_t message, std::uint32_t lparam, std::int64_t& result) {
    result = 0;
    if (!state::IsSafeComponent(class_name))
        return winerr::InvalidWindowHandle;
    const int fd = Connect(SocketPath(root, class_name));
    if (fd < 0)
        return winerr::InvalidWindowHandle;
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::uint32_t out[2] = {message, lparam};
    const bool ok = ::send(fd, out, sizeof out, MSG_NOSIGNAL) == sizeof out &&
                    ReadAll(fd, &result, sizeof result);
    ::close(fd);
    return ok ? winerr::Success : winerr::BrokenPipe;
}

} // namespace platform
