// Replays the wire fuzz target's seed inputs, and every prefix of each, through
// the same entry function the fuzzer uses; the sanitizers of the test build see
// any read past a message.
#include "../../../fuzz/wire_fuzz_entry.h"

#include "support/fuzz_seeds.h"

namespace {

TEST(WireFuzzSeeds, ReplayEverySeedAndPrefix) {
    EXPECT_GE(
        ReplaySeedsAndPrefixes(std::filesystem::path(MEROVANE_SOURCE_DIR) / "fuzz/corpus/wire",
                               merovane_fuzz::RunWireInput),
        10);
}

} // namespace
