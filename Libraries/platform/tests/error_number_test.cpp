/*
 * Checks how Boost error codes become errno numbers and which of them count as resource shortages.
 * In both cases the category matters as well as the number.
 */
#include "platform/error_number.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

namespace {

using boost::system::error_code;

// operation_aborted is expected as ECANCELED because Asio defines it as a system error on POSIX;
// eof and host_not_found have categories of their own, whose values are not errno numbers.
TEST(ErrorNumber, SystemAndGenericCodesGiveTheirNumberOthersMinusOne) {
    const struct {
        error_code code;
        int expected;
    } cases[] = {
        {error_code(EMFILE, boost::system::system_category()), EMFILE},
        {error_code(ECONNRESET, boost::system::generic_category()), ECONNRESET},
        {boost::asio::error::operation_aborted, ECANCELED},
        {error_code(), 0},
        {boost::asio::error::eof, -1},                                  // misc category
        {boost::asio::error::host_not_found, -1},                       // netdb category
        {error_code(EMFILE, boost::asio::error::get_addrinfo_category()), -1}, // same number, other category
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::errno_number(c.code), c.expected) << c.code.message();
}

TEST(ErrorNumber, OutOfResourcesAreTheDescriptorBufferAndMemoryShortages) {
    for (const int number : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        EXPECT_TRUE(platform::out_of_resources(error_code(number, boost::system::system_category())))
            << number;
    for (const int number : {0, ECONNABORTED, EINTR, EAGAIN, EINVAL})
        EXPECT_FALSE(platform::out_of_resources(error_code(number, boost::system::system_category())))
            << number;
    // EMFILE counted as a shortage above; in the misc category the same number must not.
    EXPECT_FALSE(platform::out_of_resources(error_code(EMFILE, boost::asio::error::get_misc_category())));
}

} // namespace
