// libFuzzer target for mail files and composed messages (see mail_fuzz_entry.h).
#include "mail_fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    merovane_fuzz::PrepareMailFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return merovane_fuzz::RunMailInput(data, size);
}
