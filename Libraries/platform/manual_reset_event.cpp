#include "platform/manual_reset_event.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {
namespace {

std::int64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

ManualResetEvent::ManualResetEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ManualResetEvent::~ManualResetEvent() {
    if (fd_ >= 0)
        ::close(fd_);
}

void ManualResetEvent::Set() {
    if (fd_ < 0)
        return;
    // The counter only has to be above zero; a full counter (EAGAIN) is set too.
    std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ManualResetEvent::Reset() {
    if (fd_ < 0)
        return;
    // Reading an eventfd (not in semaphore mode) takes the whole counter to zero;
    // EAGAIN means it was zero already.
    std::uint64_t value = 0;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool ManualResetEvent::Wait(std::int64_t timeout_ms) const {
    if (fd_ < 0)
        return false;
    const std::int64_t deadline = timeout_ms < 0 ? 0 : NowMs() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            std::int64_t left = deadline - NowMs();
            if (left < 0)
                left = 0;
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0)
            return true;
        if (n == 0 && (timeout_ms >= 0 && NowMs() >= deadline))
            return false;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

} // namespace platform
