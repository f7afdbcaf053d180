// Replays the column-declaration fuzz target's seed inputs, and every
// prefix of each, through the same entry function the fuzzer uses.
#include "../../../fuzz/vtab_spec_fuzz_entry.h"

#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

namespace {

TEST(VtabSpecFuzzSeeds, ReplayEverySeedAndPrefix) {
    EXPECT_GE(ReplayFuzzCorpus("vtab_spec", merovane_fuzz::RunVtabSpecInput), 10);
}

} // namespace
