// Console control events from signals: SIGINT is Ctrl-C (0), SIGQUIT
// Ctrl-Break (1), SIGHUP close (2) and SIGTERM shutdown (6). While a handler is
// installed these signals are caught; a thread of their own then calls the
// handler, as the system calls a console handler on a thread of its own. When
// the handler does not handle the event, the signal takes its default action.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

inline constexpr std::uint32_t CTRL_C_EVENT = 0;
inline constexpr std::uint32_t CTRL_BREAK_EVENT = 1;
inline constexpr std::uint32_t CTRL_CLOSE_EVENT = 2;
inline constexpr std::uint32_t CTRL_LOGOFF_EVENT = 5;
inline constexpr std::uint32_t CTRL_SHUTDOWN_EVENT = 6;

class ConsoleControl {
public:
    using Handler = std::function<bool(std::uint32_t event)>;

    // Installs the process's one handler (replacing an earlier one). False
    // when the signal thread cannot be set up.
    static bool SetHandler(Handler handler);
    // Removes the handler; the signals take their default actions again.
    static void RemoveHandler();

    // The event a signal stands for, or -1 for other signals.
    static int EventForSignal(int signo);
};

} // namespace platform
