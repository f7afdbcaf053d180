// A top-level window of a given class owned by one process, of which several
// processes may each own one (the runtime program's "WCTextFrame" window).
// Like the hidden window of a faceless program it is a Unix stream socket
// under the state folder, here named after the class and the owner's process
// id: <root>/windows/CLASS.PID.sock. Finding the window of a process is a
// connect to that socket; posting a message is a round trip that returns once
// the owner has taken the message in (its handler has run).
#pragma once

#include "platform/window_socket.h"
#include "platform/winerror.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

inline constexpr std::uint32_t WM_CHAR = 0x0102;

class ProcessWindow {
public:
    // Handles one message (message number, wParam, lParam).
    using Handler = std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>;

    explicit ProcessWindow(std::string root);
    ProcessWindow(); // under state::SystemRoot()
    ~ProcessWindow();
    ProcessWindow(const ProcessWindow&) = delete;
    ProcessWindow& operator=(const ProcessWindow&) = delete;

    // Creates this process's window of the class. InvalidName (123) for an
    // unusable class name.
    WinError Create(const std::string& class_name);
    // Serves posted messages with the handler until Destroy.
    void RunMessageLoop(const Handler& handler);
    // Ends the loop from any thread.
    void Destroy();

    static std::string SocketPath(const std::string& root, const std::string& class_name,
                                  std::uint32_t pid);
    // Whether the process owns a window of the class.
    static bool Find(const std::string& root, const std::string& class_name, std::uint32_t pid);
    // Posts a message to the process's window of the class. InvalidWindowHandle
    // (1400) when it has none.
    static WinError Post(const std::string& root, const std::string& class_name, std::uint32_t pid,
                         std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam);

private:
    std::string root_;
    WindowSocket socket_;
};

} // namespace platform
