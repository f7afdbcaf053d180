// Replays the seed inputs of a fuzz target in the ordinary test suite: every
// seed of its corpus folder, and every prefix of each, through the same entry
// function the fuzzer calls, which returns 0 when all went well.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The number of seeds replayed.
template <class Entry>
int ReplaySeedsAndPrefixes(const std::filesystem::path& corpus, Entry entry) {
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
            // Each prefix in storage of its own size, so a read past it is seen.
            const std::vector<std::uint8_t> prefix(data.begin(),
                                                   data.begin() + static_cast<long>(n));
            EXPECT_EQ(entry(prefix.data(), prefix.size()), 0) << "prefix of " << n << " bytes";
        }
        ++seeds;
    }
    return seeds;
}
