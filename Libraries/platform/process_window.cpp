/*
 * Lets a process own a message window in the form of a listening Unix socket, and lets other
 * processes find it or post to it by class name and process id. The owner calls Create and then
 * RunMessageLoop, which serves clients until Destroy wakes the socket, and closes it on the way
 * out. The static Find and Post rebuild the same path through SocketPath, so both sides must use
 * the same root folder.
 */
#include "platform/process_window.h"

#include "platform/state_files.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

ProcessWindow::ProcessWindow(std::string root) : root_(std::move(root)) {}

ProcessWindow::ProcessWindow() : ProcessWindow(state::SystemRoot()) {}

ProcessWindow::~ProcessWindow() = default;

// For root /srv/state, class WCTextFrame and id 42 this gives
// /srv/state/windows/WCTextFrame.42.sock.
std::string ProcessWindow::SocketPath(const std::string& root, const std::string& class_name,
                                      std::uint32_t pid) {
    return root + "/windows/" + class_name + "." + std::to_string(pid) + ".sock";
}

bool ProcessWindow::Find(const std::string& root, const std::string& class_name,
                         std::uint32_t pid) {
    if (!state::IsSafeComponent(class_name))
        return false;
    // The connection itself is the proof: a socket file left by a dead process has no listener, so
    // connecting to it fails.
    const int fd = WindowSocket::Connect(SocketPath(root, class_name, pid));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

WinError ProcessWindow::Create(const std::string& class_name) {
    if (!state::IsSafeComponent(class_name))
        return winerr::InvalidName;
    if (socket_.Listening())
        return winerr::AlreadyExists;
    if (const WinError err = state::MakeFolders(root_ + "/windows"))
        return err;
    // A socket file of the same name was left by an earlier process with this id.
    return socket_.Listen(SocketPath(root_, class_name, static_cast<std::uint32_t>(::getpid())));
}

void ProcessWindow::Destroy() {
    socket_.Wake();
}

void ProcessWindow::RunMessageLoop(const Handler& handler) {
    socket_.Serve([&](int client) {
        std::uint32_t message[3];
        if (WindowSocket::ReadAll(client, message, sizeof message)) {
            // The handler runs before the acknowledgement is sent, so a successful Post means that
            // it has returned.
            if (handler)
                handler(message[0], message[1], message[2]);
            const char ack = 1;
            ::send(client, &ack, 1, MSG_NOSIGNAL);
        }
        return true;
    });
    // The window is gone with its loop: nobody finds it or waits on it.
    socket_.Close();
}

WinError ProcessWindow::Post(const std::string& root, const std::string& class_name,
                             std::uint32_t pid, std::uint32_t message, std::uint32_t wparam,
                             std::uint32_t lparam) {
    if (!state::IsSafeComponent(class_name))
        return winerr::InvalidWindowHandle;
    const int fd = WindowSocket::Connect(SocketPath(root, class_name, pid));
    if (fd < 0)
        return winerr::InvalidWindowHandle;
    const std::uint32_t out[3] = {message, wparam, lparam};
    char ack = 0;
    // From here on failure is BrokenPipe, which does not tell whether the handler ran.
    return WindowSocket::Exchange(fd, out, sizeof out, &ack, 1, 5) ? winerr::Success
                                                                     : winerr::BrokenPipe;
}

} // namespace platform
