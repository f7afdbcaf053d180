// libFuzzer target for the variable part of records (see
// vtab_varpart_fuzz_entry.h).
#include "vtab_varpart_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return merovane_fuzz::RunVtabVarpartInput(data, size);
}
