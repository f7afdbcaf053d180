// libFuzzer target for "orv" column declarations (see vtab_spec_fuzz_entry.h).
#include "vtab_spec_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return merovane_fuzz::RunVtabSpecInput(data, size);
}
