#include "web_target.h"

#include "../../../fuzz/web_target_fuzz_entry.h"

#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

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

// The fuzz target's seeds, and every prefix of each.
TEST(WebTargetFuzzSeeds, ReplayEverySeedAndPrefix) {
    EXPECT_GE(ReplayFuzzCorpus("web_target", merovane_fuzz::RunWebTargetInput), 10);
}

} // namespace
