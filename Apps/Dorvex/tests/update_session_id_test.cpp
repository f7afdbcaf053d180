// The update server's session ids: how they are made, the Cookie field check,
// and the /prepare body.
#include "update_session_id.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

TEST(SessionId, ThirtyTwoCharactersFromTheWholeAlphabet) {
    std::set<std::string> ids;
    std::map<char, int> seen;
    constexpr int kIds = 20000;
    for (int i = 0; i < kIds; ++i) {
        const std::string id = make_session_id();
        ASSERT_EQ(id.size(), kSessionIdLength);
        ASSERT_EQ(id.find_first_not_of(kSessionIdAlphabet), std::string::npos) << id;
        ids.insert(id);
        for (const char c : id)
            ++seen[c];
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kIds));
    // 640000 draws over 62 characters: 10323 each on average, give or take
    // about 100. Taking a random byte modulo 62 would draw the first eight
    // characters about 12500 times each.
    ASSERT_EQ(seen.size(), sizeof kSessionIdAlphabet - 1);
    for (const auto& [c, count] : seen) {
        EXPECT_GT(count, 9600) << c;
        EXPECT_LT(count, 11000) << c;
    }
}

TEST(SessionCookie, TheFirstSessionIdCookieMustHoldTheCurrentId) {
    const std::string id = "abcdefghijklmnopqrstuvwxyzABCD12";
    struct Case {
        std::string cookie;
        bool matches;
    };
    const Case cases[] = {
        {"session_id=" + id, true},
        {"theme=dark; session_id=" + id + "; lang=en", true},
        {"a=1;session_id=" + id, true},
        {"session_id=" + id + ";", true},
        {"session_id=" + id + "-x", true}, // the id ends where the letters and digits end
        {"session_id=" + id + "Z", false},
        {"session_id=" + id.substr(1), false},
        {"session_id=" + id.substr(0, 31) + "3", false},
        {"session_id=", false},
        {"session_id= " + id, false},
        {"Session_id=" + id, false},
        {"session_id=other; session_id=" + id, false},
        {"session_id=; session_id=" + id, true}, // an empty value is no match
        {"", false},
        {id, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        EXPECT_EQ(session_cookie_matches(c.cookie, id), c.matches);
    }
}

TEST(SessionCookie, NothingMatchesBeforeTheFirstPrepare) {
    EXPECT_FALSE(session_cookie_matches("session_id=abc", ""));
    EXPECT_FALSE(session_cookie_matches("", ""));
}

TEST(SessionCookie, LongCookieFieldsAreSearchedWithoutExhaustingTheStack) {
    const std::string id = make_session_id();
    const std::string letters(4 << 20, 'q');
    EXPECT_FALSE(session_cookie_matches("session_id=" + letters, id));
    EXPECT_TRUE(session_cookie_matches(letters + "; session_id=" + id, id));
    std::string repeated;
    for (int i = 0; i < 100000; ++i)
        repeated += "session_id;";
    EXPECT_TRUE(session_cookie_matches(repeated + "session_id=" + id, id));
}

TEST(PrepareBody, CompactJsonWithALineFeed) {
    EXPECT_EQ(prepare_body("abcdefghijklmnopqrstuvwxyzABCD12"),
              "{\"session_id\":\"abcdefghijklmnopqrstuvwxyzABCD12\",\"arch\":\"32-bit\","
              "\"os\":\"win32\"}\n");
}

} // namespace
