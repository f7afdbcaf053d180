// libFuzzer target for the web request target reader (see web_target_fuzz_entry.h).
#include "web_target_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return merovane_fuzz::RunWebTargetInput(data, size);
}
