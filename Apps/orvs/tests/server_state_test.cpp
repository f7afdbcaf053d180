/*
 * Checks how client paths are resolved with and without a resolver, which is process-wide and
 * therefore removed again at the end.
 */
#include "server_state.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ServerState, ClientPathsGoThroughTheResolverWhenOneIsSet) {
    EXPECT_EQ(orvs::ResolveClientPath("D:\\x.dat"), "D:\\x.dat");
    EXPECT_EQ(orvs::ResolveClientPath(nullptr), "");
    orvs::SetPathResolver([](const char* path) {
        // Any name but in.dat gets an empty answer.
        return std::string(path) == "in.dat" ? std::string("/root/in.dat") : std::string();
    });
    EXPECT_EQ(orvs::ResolveClientPath("in.dat"), "/root/in.dat");
    EXPECT_EQ(orvs::ResolveClientPath("out.dat"), "");
    orvs::SetPathResolver(nullptr);
    EXPECT_EQ(orvs::ResolveClientPath("out.dat"), "out.dat");
}

} // namespace
