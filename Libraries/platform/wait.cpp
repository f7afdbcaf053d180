/*
 * Waits on descriptors with poll and turns the outcome into an index or a negative code. A limited
 * wait is held as a monotonic deadline and the time left is worked out anew in each round, so
 * interruptions do not lengthen it.
 */
#include "platform/wait.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <vector>

namespace platform {

namespace {

std::int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int fail(WinError* error, WinError code) {
    if (error)
        *error = code;
    return kWaitFailed;
}

} // namespace

int wait_for_any(std::span<const int> handles, std::int64_t timeout_ms, WinError* error) {
    if (error)
        *error = winerr::Success;
    if (handles.empty())
        return fail(error, winerr::InvalidParameter);
    std::vector<pollfd> polls;
    polls.reserve(handles.size());
    for (const int fd : handles) {
        // poll ignores negative descriptors without an error, so they have to be refused here.
        if (fd < 0)
            return fail(error, winerr::InvalidHandle);
        polls.push_back(pollfd{fd, POLLIN, 0});
    }
    const std::int64_t deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            const std::int64_t left = deadline - now_ms();
            // poll takes an int, so a longer wait runs in slices of INT_MAX milliseconds, about
            // 24.8 days each.
            wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        const int n = ::poll(polls.data(), polls.size(), wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(error, FromErrno(errno));
        }
        // Going upwards makes the lowest index win. A closed handle fails the wait only if no
        // signalled one comes before it.
        for (std::size_t i = 0; n > 0 && i < polls.size(); ++i) {
            if (polls[i].revents & POLLNVAL)
                return fail(error, winerr::InvalidHandle);
            // A hung-up or failed descriptor reads at once too: signalled.
            if (polls[i].revents & (POLLIN | POLLHUP | POLLERR))
                return static_cast<int>(i);
        }
        // This comes after poll, so a timeout of 0 still looks once.
        if (timeout_ms >= 0 && now_ms() >= deadline)
            return kWaitTimeout;
    }
}

} // namespace platform
