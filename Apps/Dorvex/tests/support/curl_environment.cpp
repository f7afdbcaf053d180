// libcurl's global set-up for the test programs, before any test (and any
// thread) runs, as the daemon's main does it.
#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] ::testing::Environment* const g_curl_environment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

} // namespace
