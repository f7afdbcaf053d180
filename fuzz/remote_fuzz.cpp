// libFuzzer target for the server's replies as a remote record file reads
// them (see remote_fuzz_entry.h).
#include "remote_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return merovane_fuzz::RunRemoteInput(data, size);
}
