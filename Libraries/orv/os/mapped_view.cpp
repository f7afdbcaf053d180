#include "orv/os/mapped_view.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace orv {
namespace {

// Address space reserved at least, so that a growing file seldom remaps.
constexpr std::uint64_t kMinimumReservation = std::uint64_t{256} << 20;

// The copy running on this thread, to be abandoned when it faults. Volatile:
// only the signal handler reads it, so without it the compiler drops the store
// before the copy as one that nothing reads before the next.
thread_local sigjmp_buf* volatile activeCopy = nullptr;

// The fault handler is installed while any view is mapped and taken out again
// when the last one goes, so that a library unloaded afterwards leaves no
// handler of its own behind.
std::mutex handlerLock;
struct sigaction previousBusAction;
std::size_t mappedViews = 0;
std::atomic<bool> guarded{false};

void OnBusError(int, siginfo_t*, void*) {
    if (sigjmp_buf* jump = activeCopy) {
        activeCopy = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not a copy of ours: put back whatever handled the signal before and
    // return, so that the faulting access runs again and meets it. Copies
    // through views go unguarded from now on, so they fall back to system calls.
    guarded.store(false);
    sigaction(SIGBUS, &previousBusAction, nullptr);
}

bool AcquireHandler() {
    std::lock_guard<std::mutex> guard(handlerLock);
    if (mappedViews == 0) {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        // No blocking while the handler runs: it leaves by a jump that does
        // not restore the signal mask.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &previousBusAction) != 0)
            return false;
        guarded.store(true);
    }
    ++mappedViews;
    return true;
}

void ReleaseHandler() {
    std::lock_guard<std::mutex> guard(handlerLock);
    if (mappedViews == 0 || --mappedViews != 0)
        return;
    // Put the earlier handler back only if ours is still the one installed.
    struct sigaction current {};
    if (guarded.load() && sigaction(SIGBUS, nullptr, &current) == 0 &&
        (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBusError)
        sigaction(SIGBUS, &previousBusAction, nullptr);
    guarded.store(false);
}

// Copies with a fault guard. Kept out of line so that nothing the jump skips
// lives in registers of the caller.
[[gnu::noinline]] bool GuardedCopy(void* to, const void* from, std::size_t count) {
    if (!guarded.load())
        return false;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0)
        return false;
    activeCopy = &jump;
    // Nor may the copy move out from between the two stores.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    activeCopy = nullptr;
    return true;
}

std::size_t Reservation(std::uint64_t fileSize) {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::uint64_t want = std::max(kMinimumReservation, fileSize * 2);
    want = (want + page - 1) / page * page;
    return static_cast<std::size_t>(want);
}

} // namespace

bool MappedFileView::Map(int fd, std::uint64_t fileSize, bool writable) {
    Unmap();
    if (fd < 0 || sizeof(std::size_t) < 8)
        return false;
    if (!AcquireHandler())
        return false;
    const std::size_t reserve = Reservation(fileSize);
    void* p = mmap(nullptr, reserve, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ReleaseHandler();
        return false;
    }
    base_ = static_cast<std::uint8_t*>(p);
    reserved_ = reserve;
    covered_ = fileSize;
    fd_ = fd;
    writable_ = writable;
    return true;
}

void MappedFileView::Unmap() {
    if (base_) {
        munmap(base_, reserved_);
        ReleaseHandler();
    }
    base_ = nullptr;
    reserved_ = 0;
    covered_ = 0;
    fd_ = -1;
    writable_ = false;
}

bool MappedFileView::Cover(std::uint64_t fileSize) {
    if (!base_)
        return false;
    if (fileSize <= covered_)
        return true;
    if (fileSize > reserved_) {
        const std::size_t reserve = Reservation(fileSize);
        void* p = mremap(base_, reserved_, reserve, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) {
            Unmap();
            return false;
        }
        base_ = static_cast<std::uint8_t*>(p);
        reserved_ = reserve;
    }
    covered_ = fileSize;
    return true;
}

bool MappedFileView::CopyOut(void* to, std::uint64_t offset, std::size_t count) const {
    if (!Covers(offset, count))
        return false;
    return GuardedCopy(to, base_ + offset, count);
}

bool MappedFileView::CopyIn(std::uint64_t offset, const void* from, std::size_t count) {
    if (!writable_ || !Covers(offset, count))
        return false;
    return GuardedCopy(base_ + offset, from, count);
}

} // namespace orv
