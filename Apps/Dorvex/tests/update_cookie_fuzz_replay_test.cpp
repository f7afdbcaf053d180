// Replays the Cookie check fuzz target's seed inputs, and every prefix of each,
// through the same entry function the fuzzer uses.
#include "../../../fuzz/update_cookie_fuzz_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(UpdateCookieFuzzSeeds, ReplayEverySeedAndPrefix) {
    const std::filesystem::path corpus =
        std::filesystem::path(MEROVANE_SOURCE_DIR) / "fuzz/corpus/update_cookie";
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
            const std::vector<std::uint8_t> prefix(data.begin(),
                                                   data.begin() + static_cast<long>(n));
            EXPECT_EQ(merovane_fuzz::RunUpdateCookieInput(prefix.data(), prefix.size()), 0) << n;
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 10);
}

} // namespace
