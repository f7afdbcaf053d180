// Replays the wire fuzz target's seed inputs, and every prefix of each, through
// the same entry function the fuzzer uses; the sanitizers of the test build see
// any read past a message.
#include "../../../fuzz/wire_fuzz_entry.h"

#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

namespace {

TEST(WireFuzzSeeds, ReplayEverySeedAndPrefix) {
    EXPECT_GE(ReplayFuzzCorpus("wire", merovane_fuzz::RunWireInput), 10);
}

} // namespace
