/*
 * Checks the translation of errno values to Windows error numbers and the texts printed for
 * ordinary and shell errors.
 */
#include "platform/winerror.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

TEST(WinError, ErrnoMapsToWindowsNumbers) {
    struct Case { int err; platform::WinError win; };
    // Plain numbers stand here so that a changed constant in the header is noticed. EACCES and
    // EPERM both give 5, so the mapping cannot be reversed.
    const Case cases[] = {
        {0, 0}, {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EBADF, 6},
        {ENOMEM, 8}, {EXDEV, 17}, {EAGAIN, 33}, {ETXTBSY, 32}, {EEXIST, 80}, {EINVAL, 87}, {EPIPE, 109},
        {ENOSPC, 112},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FromErrno(c.err), c.win) << c.err;
}

TEST(WinError, TextsForPrintedNumbers) {
    EXPECT_EQ(platform::ErrorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(platform::ErrorText(6), "The handle is invalid.");
    EXPECT_EQ(platform::ErrorText(1060), "The specified service does not exist as an installed service.");
    // A number without a text appears in the message itself, so it is not lost to the reader.
    EXPECT_EQ(platform::ErrorText(424242), "Unknown error 424242.");
}

TEST(WinError, ShellCodesHaveTextsOfTheirOwn) {
    EXPECT_EQ(platform::ShellErrorText(platform::shellerr::AssocIncomplete),
              "The file name association is incomplete or invalid.");
    EXPECT_EQ(platform::ShellErrorText(platform::shellerr::NoAssoc),
              "There is no application associated with the given file name extension.");
    // Codes without a shell text of their own get the ordinary one.
    EXPECT_EQ(platform::ShellErrorText(2), platform::ErrorText(2));
    EXPECT_EQ(platform::ShellErrorText(3), platform::ErrorText(3));
}

} // namespace
