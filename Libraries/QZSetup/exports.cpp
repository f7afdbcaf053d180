// The library's exports. Each one first records the call's result size and
// head pointer, then pops its arguments and pushes its result. Nothing escapes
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

std::uint64_t PopFileTime() {
    const auto high = static_cast<std::uint32_t>(PopInteger());
    const auto low = static_cast<std::uint32_t>(PopInteger());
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
    BeginCall(resultSize, head);
    Guarded([] {
        const std::string text = PopString();
        const unsigned code = text.empty() ? 0u : static_cast<unsigned char>(text[0]);
        PushString(std::to_string(code));
    });
}

QZSETUP_EXPORT void FileTimeCmp(void*, int resultSize, void*, StackCell** head) {
    BeginCall(resultSize, head);
    Guarded([] {
        const std::uint64_t a = PopFileTime();
        const std::uint64_t b = PopFileTime();
        const std::uint64_t d = a > b ? a - b : b - a;
        const bool same = d < kSameTime || (d > kHourShiftLow && d < kHourShiftHigh);
        PushString(same ? "" : "0");
    });
}

QZSETUP_EXPORT void Free(void*, int resultSize, void*, StackCell** head) {
    BeginCall(resultSize, head);
}

QZSETUP_EXPORT void GetMerovaneVersion(void*, int resultSize, void*, StackCell** head) {
    BeginCall(resultSize, head);
    Guarded([] {
        const std::string path = PopString();
        PushString(ReadMerovaneVersion(path));
    });
}

QZSETUP_EXPORT void GetRemoteComputer(void*, int resultSize, void*, StackCell** head) {
    BeginCall(resultSize, head);
    Guarded([] {
        // The remote-desktop client's name of this session, as the session's
        // environment carries it.
        const char* name = std::getenv("CLIENTNAME");
        PushString(name != nullptr ? name : "");
    });
}

} // extern "C"
