#include "web_target.h"

#include "../../../fuzz/web_target_fuzz_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(WebTarget, CompanyAndOnlineIdTable) {
    struct Case {
        const char* target;
        int company;
        int online_id;
    };
    const Case cases[] = {
        {"/web?qzco=3", 3, 0},
        {"/web?qzco=3&qzco=4", 3, 0}, // the first key counts
        {"/web?a=qzco=6", 6, 0},      // anywhere after the '?'
        {"/web?qzco= \t+12x", 12, 0}, // blanks and a sign, up to a non-digit
        {"/web?qzco=", 0, 0},
        {"/web/8?qzco=", 0, 8},    // no digits: no company
        {"/web/8?qzco=-1", -1, 8}, // not above 0: the path's id is read
        {"/qzco=3", 0, 0},         // no '?': no query
        {"/web/9/x?y", 0, 9},
        {"/web/12a34", 0, 12},
        {"/web/ 42", 0, 42},
        {"/web/", 0, 0},
        {"/web", 0, 0},
        {"//5", 0, 0}, // the '/' must follow the path's first character
        {"x/5", 0, 0}, // the path ("/5") begins after the first character
        {"x//5", 0, 5},
        {"/w/5?qzco=2/7", 2, 0},
        {"/web/5?/6", 0, 5},
        {"", 0, 0},
        {"/", 0, 0},
        {"/web/2147483648", 0, 2147483647},
        {"/web?qzco=-2147483649", -2147483647 - 1, 0},
    };
    for (const Case& c : cases) {
        const WebTarget parsed = parse_web_target(c.target);
        EXPECT_EQ(parsed.company, c.company) << c.target;
        EXPECT_EQ(parsed.online_id, c.online_id) << c.target;
    }
}

// Replays the fuzz target's seed inputs, and every prefix of each, through the
// entry function the fuzzer uses.
TEST(WebTargetFuzzSeeds, ReplayEverySeedAndPrefix) {
    const std::filesystem::path corpus =
        std::filesystem::path(MEROVANE_SOURCE_DIR) / "fuzz/corpus/web_target";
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
            std::vector<std::uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(n));
            EXPECT_EQ(merovane_fuzz::RunWebTargetInput(prefix.data(), prefix.size()), 0);
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 10);
}

} // namespace
