// The hidden window of a faceless program: a Unix stream socket under the
// state folder (<root>/windows/CLASS.sock) named after the window class.
// "Find the window" is a connect to that socket; sending it a message is a
// round trip: the message number and its lParam go in, the window's result
// comes back. The window serves messages on the thread that runs its loop.
#pragma once

#include "platform/window_socket.h"
#include "platform/winerror.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUERYENDSESSION = 0x0011;
inline constexpr std::uint32_t WM_ENDSESSION = 0x0016;
inline constexpr std::uint32_t ENDSESSION_LOGOFF = 0x80000000;

class HiddenWindow {
public:
    explicit HiddenWindow(std::string root);
    HiddenWindow(); // under state::SystemRoot()
    ~HiddenWindow();
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    // Creates the window of that class. AlreadyExists (183) when a live
    // window of the class is there; InvalidName (123) for an unusable class name.
    WinError Create(const std::string& class_name);

    // Serves messages until the window is destroyed: a close message, a
    // system shutdown's end-session messages, or Destroy. on_destroy runs
    // when it is destroyed; the result is the loop's quit code, 1.
    int RunMessageLoop(const std::function<void()>& on_destroy);

    // Destroys the window from any thread (as a system shutdown does).
    void Destroy();

    static std::string SocketPath(const std::string& root, const std::string& class_name);
    static bool Find(const std::string& root, const std::string& class_name);
    // Sends a message and waits for the window's result. InvalidWindowHandle
    // (1400) when no window of the class exists.
    static WinError Send(const std::string& root, const std::string& class_name,
                         std::uint32_t message, std::uint32_t lparam, std::int64_t& result);

private:
    std::string root_;
    WindowSocket socket_;
};

} // namespace platform
