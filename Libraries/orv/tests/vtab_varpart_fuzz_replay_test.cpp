// Replays the variable-part fuzz target's seed inputs, and every prefix of
// each, through the same entry function the fuzzer uses.
#include "../../../fuzz/vtab_varpart_fuzz_entry.h"

#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

namespace {

TEST(VtabVarpartFuzzSeeds, ReplayEverySeedAndPrefix) {
    EXPECT_GE(ReplayFuzzCorpus("vtab_varpart", merovane_fuzz::RunVtabVarpartInput), 7);
}

} // namespace
