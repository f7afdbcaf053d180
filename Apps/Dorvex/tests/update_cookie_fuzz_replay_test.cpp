// Replays the Cookie check fuzz target's seed inputs, and every prefix of each,
// through the same entry function the fuzzer uses.
#include "../../../fuzz/update_cookie_fuzz_entry.h"

#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

namespace {

TEST(UpdateCookieFuzzSeeds, ReplayEverySeedAndPrefix) {
    EXPECT_GE(ReplayFuzzCorpus("update_cookie", merovane_fuzz::RunUpdateCookieInput), 10);
}

} // namespace
