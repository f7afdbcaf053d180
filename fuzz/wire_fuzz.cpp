// libFuzzer target for the readers of outside bytes (see wire_fuzz_entry.h).
#include "wire_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return merovane_fuzz::RunWireInput(data, size);
}
