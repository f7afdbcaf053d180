/*
 * Checks that a message box writes title, colon, unchanged text and one newline to standard error,
 * and that it answers IdOk.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageBox, PrintsTitleAndTextOnStandardError) {
    testing::internal::CaptureStderr();
    int answer = platform::MessageBox("Usage:\r\n-h\tThis message", "QZLaunch", platform::MbIconInformation);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, platform::IdOk);
    EXPECT_EQ(out, "QZLaunch: Usage:\r\n-h\tThis message\n");
}

} // namespace
