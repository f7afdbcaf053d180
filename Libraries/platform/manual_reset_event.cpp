#include "platform/manual_reset_event.h"

#include "platform/wait.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

ManualResetEvent::ManualResetEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ManualResetEvent::~ManualResetEvent() {
    if (fd_ >= 0)
        ::close(fd_);
}

void ManualResetEvent::Set() {
    if (fd_ < 0)
        return;
    std::uint64_t seen = state_.load(std::memory_order_acquire);
    if (seen & 1)
        return;
    // The counter only has to be above zero; a full counter (EAGAIN) is set too.
    std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Fails when a Reset (or another Set) came in between; the next Set then
    // writes again, which is harmless.
    state_.compare_exchange_strong(seen, seen | 1, std::memory_order_acq_rel,
                                   std::memory_order_relaxed);
}

void ManualResetEvent::Reset() {
    if (fd_ < 0)
        return;
    // Reading an eventfd (not in semaphore mode) takes the whole counter to zero;
    // EAGAIN means it was zero already.
    std::uint64_t value = 0;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
    // After the read: a Set marked before it is cleared here, and a Set that
    // looked before this Reset cannot mark any more.
    std::uint64_t seen = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(seen, ((seen >> 1) + 1) << 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
    }
}

bool ManualResetEvent::Wait(std::int64_t timeout_ms) const {
    if (fd_ < 0)
        return false;
    const int handles[] = {fd_};
    return wait_for_any(handles, timeout_ms) == 0;
}

} // namespace platform
