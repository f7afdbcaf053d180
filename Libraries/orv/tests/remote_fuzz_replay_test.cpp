// Replays the remote-file fuzz target's seed inputs, and every prefix of
// each, through the same entry function the fuzzer uses; the sanitizers of
// the test build see any read past a reply.
#include "../../../fuzz/remote_fuzz_entry.h"

#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

namespace {

TEST(RemoteFuzzSeeds, ReplayEverySeedAndPrefix) {
    EXPECT_GE(ReplayFuzzCorpus("remote", merovane_fuzz::RunRemoteInput), 7);
}

} // namespace
