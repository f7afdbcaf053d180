// One wait over several handles, as WaitForMultipleObjects waits for any of
// them. A handle here is a descriptor that is readable while it is signalled:
// a ManualResetEvent's fd(), a FolderChangeNotification's fd(). Waiting never
// clears a signal; each handle's owner does that (Reset, Rearm).
#pragma once

#include "platform/winerror.h"

#include <cstdint>
#include <span>

namespace platform {

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until at least one handle is signalled or timeout_ms have passed
// (negative: no limit; 0: only looks). Returns the index of the signalled
// handle, the lowest when several are; kWaitTimeout when none was signalled in
// time; kWaitFailed when the wait could not be made, with the reason in *error
// when given: InvalidHandle (6) for a handle that is not open (negative, or
// closed), InvalidParameter (87) for an empty list.
int wait_for_any(std::span<const int> handles, std::int64_t timeout_ms, WinError* error = nullptr);

} // namespace platform
