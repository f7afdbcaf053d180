// Replays a fuzz target's seed corpus (fuzz/corpus/<name>) in the ordinary
// test build: every seed and every prefix of it, each prefix in storage of its
// own size, so that the sanitizers see any read past the input.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace orvtest {

// Runs `entry`(data, size) on every seed and prefix, each expected to answer
// 0; returns the number of seeds.
inline int ReplayCorpus(const char* name, int (*entry)(const std::uint8_t*, std::size_t)) {
    const std::filesystem::path corpus =
        std::filesystem::path(MEROVANE_SOURCE_DIR) / "fuzz/corpus" / name;
    EXPECT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    if (!std::filesystem::is_directory(corpus))
        return 0;
    int seeds = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus)) {
        if (!file.is_regular_file())
            continue;
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        SCOPED_TRACE(file.path().filename().string());
        for (std::size_t n = 0; n <= data.size(); ++n) {
            std::vector<std::uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(n));
            EXPECT_EQ(entry(prefix.data(), prefix.size()), 0);
        }
        ++seeds;
    }
    return seeds;
}

} // namespace orvtest
