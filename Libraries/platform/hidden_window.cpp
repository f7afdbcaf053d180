/*
 * Stands in for a window with a listening socket: Create claims the class name, RunMessageLoop
 * answers clients, and the static Find and Send are the other side of the conversation, usable
 * from another process. The window ends either by a message handled inside the loop or by Destroy
 * waking the loop from outside. Both ways the loop's own thread closes the socket and runs
 * on_destroy.
 */
#include "platform/hidden_window.h"

#include "platform/state_files.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

HiddenWindow::HiddenWindow(std::string root) : root_(std::move(root)) {}

HiddenWindow::HiddenWindow() : HiddenWindow(state::SystemRoot()) {}

HiddenWindow::~HiddenWindow() = default;

std::string HiddenWindow::SocketPath(const std::string& root, const std::string& class_name) {
    return root + "/windows/" + class_name + ".sock";
}

// Only a successful connect counts, so a socket file that nobody listens on is not taken for a
// window.
bool HiddenWindow::Find(const std::string& root, const std::string& class_name) {
    if (!state::IsSafeComponent(class_name))
        return false;
    const int fd = WindowSocket::Connect(SocketPath(root, class_name));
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
    if (!WindowSocket::FitsAddress(path))
        return winerr::InvalidName;
    if (Find(root_, class_name))
        return winerr::AlreadyExists;
    return socket_.Listen(path);
}

// Only wakes the loop; the closing and on_destroy follow in RunMessageLoop, so they may not be
// done when this returns.
void HiddenWindow::Destroy() {
    socket_.Wake();
}

int HiddenWindow::RunMessageLoop(const std::function<void()>& on_destroy) {
    bool destroyed = false;
    const bool woken = socket_.Serve([&](int client) {
        std::uint32_t message[2];
        // Find connects and hangs up without sending anything, so a short read is normal and the
        // loop goes on.
        if (!WindowSocket::ReadAll(client, message, sizeof message))
            return true;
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
            // The query is answered with 1 even at a logoff, which leaves the window standing.
            result = message[0] == WM_QUERYENDSESSION ? 1 : 0;
            break;
        default:
            break;
        }
        if (destroyed) {
            // The window is gone before the sender hears back, so a
            // "find" right after the answer no longer finds it.
            socket_.Close();
            if (on_destroy)
                on_destroy();
        }
        ::send(client, &result, sizeof result, MSG_NOSIGNAL);
        return !destroyed;
    });
    // Still listening means that no message destroyed the window, so on_destroy has not run yet.
    // It runs here only if Destroy ended the loop.
    if (socket_.Listening()) {
        socket_.Close();
        if (woken && on_destroy)
            on_destroy();
    }
    return 1;
}

WinError HiddenWindow::Send(const std::string& root, const std::string& class_name,
                            std::uint32_t message, std::uint32_t lparam, std::int64_t& result) {
    result = 0;
    if (!state::IsSafeComponent(class_name))
        return winerr::InvalidWindowHandle;
    const int fd = WindowSocket::Connect(SocketPath(root, class_name));
    if (fd < 0)
        return winerr::InvalidWindowHandle;
    const std::uint32_t out[2] = {message, lparam};
    // BrokenPipe tells the caller that a window was there but the exchange failed, unlike
    // InvalidWindowHandle above.
    return WindowSocket::Exchange(fd, out, sizeof out, &result, sizeof result, 30)
               ? winerr::Success
               : winerr::BrokenPipe;
}

} // namespace platform
