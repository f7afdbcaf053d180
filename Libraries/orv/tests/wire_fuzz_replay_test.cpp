// Replays the wire fuzz target's seed inputs, and every prefix of each, through
// the same entry function the fuzzer uses; the sanitizers of the test build see
// any read past a message.
#include "../../../fuzz/wire_fuzz_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(WireFuzzSeeds, ReplayEverySeedAndPrefix) {
    const std::filesystem::path corpus =
        std::filesystem::path(MEROVANE_SOURCE_DIR) / "fuzz/corpus/wire";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        for (std::size_t n = 0; n <= data.size(); ++n) {
            // Each prefix in storage of its own size, so a read past it is seen.
            std::vector<std::uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(n));
            EXPECT_EQ(merovane_fuzz::RunWireInput(prefix.data(), prefix.size()), 0);
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 10);
}

} // namespace
