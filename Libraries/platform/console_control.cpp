/*
 * Turns termination signals into calls of one installed handler on an ordinary thread. OnSignal
 * only writes the signal number to a pipe; SignalThread reads it, translates it with
 * EventForSignal and calls the handler, which may therefore lock and allocate. SetHandler creates
 * the pipe and the thread once, before it first catches a signal, and a mutex guards the handler
 * it shares with that thread.
 */
#include "platform/console_control.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

int g_pipe[2] = {-1, -1};

struct HandlerState {
    std::mutex mutex;
    ConsoleControl::Handler handler;
    bool thread_started = false;
};

HandlerState& State() {
    static HandlerState* state = new HandlerState; // used by the signal thread until exit
    return *state;
}

// Runs in signal context, so it keeps to the async-signal-safe write. errno is restored because
// the interrupted code may be about to read it.
extern "C" void OnSignal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void SignalThread() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const int signo = byte;
        // The handler is copied under the lock but called without it, so it can itself call
        // SetHandler or RemoveHandler without deadlock.
        ConsoleControl::Handler handler;
        {
            std::lock_guard<std::mutex> guard(State().mutex);
            handler = State().handler;
        }
        const int event = ConsoleControl::EventForSignal(signo);
        if (handler && event >= 0 && handler(static_cast<std::uint32_t>(event)))
            continue;
        // Not handled: the signal's default action.
        std::signal(signo, SIG_DFL);
        ::raise(signo);
    }
}

} // namespace

int ConsoleControl::EventForSignal(int signo) {
    switch (signo) {
    case SIGINT:
        return CTRL_C_EVENT;
    case SIGQUIT:
        return CTRL_BREAK_EVENT;
    case SIGHUP:
        return CTRL_CLOSE_EVENT;
    case SIGTERM:
        return CTRL_SHUTDOWN_EVENT;
    default:
        return -1;
    }
}

bool ConsoleControl::SetHandler(Handler handler) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.thread_started) {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        // The reading end blocks; only the signal handler's writes must not.
        ::fcntl(g_pipe[0], F_SETFL, 0);
        std::thread(SignalThread).detach();
        s.thread_started = true;
    }
    s.handler = std::move(handler);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : kSignals)
        ::sigaction(signo, &action, nullptr);
    return true;
}

void ConsoleControl::RemoveHandler() {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A signal still waiting in the pipe now finds no handler and takes its default action.
    s.handler = nullptr;
    for (const int signo : kSignals)
        std::signal(signo, SIG_DFL);
}

} // namespace platform
