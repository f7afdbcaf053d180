// libFuzzer target for the update server's Cookie field check (see
// update_cookie_fuzz_entry.h).
#include "update_cookie_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (merovane_fuzz::RunUpdateCookieInput(data, size) != 0)
        __builtin_trap();
    return 0;
}
