// The library's exports. Each one makes the call's own view of the host's
// stack from its result size and head pointer, then pops its arguments and
// pushes its result. Nothing escapes
// towards the host: a failure gives an empty or ": " result, or none at all.
#include "QZSetup/merovane_version.h"
#include "QZSetup/qzsetup.h"
#include "QZSetup/string_stack.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace qzsetup;

// 2 s and one hour, in 100-ns units.
constexpr std::uint64_t kSameTime = 20000000ULL;
constexpr std::uint64_t kHourShiftLow = 35980000000ULL;
constexpr std::uint64_t kHourShiftHigh = 36020000000ULL;

std::uint64_t PopFileTime(Cstringstack& stack) {
    const auto high = static_cast<std::uint32_t>(stack.PopInteger());
    const auto low = static_cast<std::uint32_t>(stack.PopInteger());
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

template <typename Body> void Guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
        // Out of memory while building a text: the host gets no result.
    }
}

} // namespace

extern "C" {

QZSETUP_EXPORT void ASCII(void*, int resultSize, void*, StackCell** head) {
    Cstringstack stack(resultSize, head);
    Guarded([&stack] {
        const std::string text = stack.PopString();
        const unsigned code = text.empty() ? 0u : static_cast<unsigned char>(text[0]);
        stack.PushString(std::to_string(code));
    });
}

QZSETUP_EXPORT void FileTimeCmp(void*, int resultSize, void*, StackCell** head) {
    Cstringstack stack(resultSize, head);
    Guarded([&stack] {
        const std::uint64_t a = PopFileTime(stack);
        const std::uint64_t b = PopFileTime(stack);
        const std::uint64_t d = a > b ? a - b : b - a;
        const bool same = d < kSameTime || (d > kHourShiftLow && d < kHourShiftHigh);
        stack.PushString(same ? "" : "0");
    });
}

QZSETUP_EXPORT void Free(void*, int, void*, StackCell**) {}

QZSETUP_EXPORT void GetMerovaneVersion(void*, int resultSize, void*, StackCell** head) {
    Cstringstack stack(resultSize, head);
    Guarded([&stack] {
        const std::string path = stack.PopString();
        stack.PushString(ReadMerovaneVersion(path));
    });
}

QZSETUP_EXPORT void GetRemoteComputer(void*, int resultSize, void*, StackCell** head) {
    Cstringstack stack(resultSize, head);
    Guarded([&stack] {
        // The remote-desktop client's name of this session, as the session's
        // environment carries it.
        const char* name = std::getenv("CLIENTNAME");
        stack.PushString(name != nullptr ? name : "");
    });
}

} // extern "C"
