// libFuzzer target for the HTTP sessions' request reading and routing (see
// http_request_fuzz_entry.h).
#include "http_request_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return merovane_fuzz::RunHttpRequestInput(data, size);
}
