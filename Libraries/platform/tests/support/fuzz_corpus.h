// Replays a fuzz target's seed inputs in the ordinary test build: every seed
// of fuzz/corpus/<target>, and every prefix of each, goes through the entry
// function the fuzzer uses, each in storage of its own size, so that the
// sanitizers of the test build see any read past an input.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs the seeds through run(data, size), which returns 0 as libFuzzer's entry
// does; returns the number of seeds (0 when the folder is missing).
template <typename Run> int ReplayFuzzCorpus(const std::string& target, Run run) {
    const std::filesystem::path corpus =
        std::filesystem::path(MEROVANE_SOURCE_DIR) / "fuzz/corpus" / target;
    EXPECT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    if (!std::filesystem::is_directory(corpus))
        return 0;
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        for (std::size_t n = 0; n <= data.size(); ++n) {
            std::vector<std::uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(n));
            EXPECT_EQ(run(prefix.data(), prefix.size()), 0);
        }
        ++seeds;
    }
    return seeds;
}
