/*
 * Checks a file mapping against plain descriptor I/O on the same file. The fixture writes three
 * pages of 'a', 'b' and 'c', and the tests compare what CopyOut and CopyIn move with what pread
 * and pwrite see. Map fixes the descriptor, the covered length and whether writing is allowed;
 * Cover extends the range later, and copies outside it answer false. The last tests cut the file
 * under a live view and watch the SIGBUS handler, which is shared by the whole process.
 */
#include "orv/os/mapped_view.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using orv::MappedFileView;

// The fault test relies on this being a multiple of the system's page size: only pages wholly past
// the end of a file raise SIGBUS.
constexpr std::size_t kPage = 4096;

class MappedViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = open(dir_.file("view.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        for (std::size_t p = 0; p < 3; ++p) {
            const std::vector<char> page(kPage, static_cast<char>('a' + p));
            ASSERT_EQ(pwrite(fd_, page.data(), kPage, static_cast<off_t>(p * kPage)),
                      static_cast<ssize_t>(kPage));
        }
    }
    void TearDown() override {
        if (fd_ >= 0)
            close(fd_);
    }
    std::string PositionedRead(std::size_t offset, std::size_t count) {
        std::string out(count, '\0');
        EXPECT_EQ(pread(fd_, out.data(), count, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(count));
        return out;
    }

    orvtest::TempDir dir_;
    int fd_ = -1;
};

TEST_F(MappedViewTest, CopiesMoveTheSameBytesAsPositionedReadsAndWrites) {
    MappedFileView view;
    ASSERT_TRUE(view.Map(fd_, 3 * kPage, true));
    EXPECT_EQ(view.Covered(), 3 * kPage);

    std::string page(kPage, '\0');
    ASSERT_TRUE(view.CopyOut(page.data(), kPage, kPage));
    EXPECT_EQ(page, std::string(kPage, 'b'));

    // Into the view, seen by a positioned read.
    const std::string x(100, 'x');
    ASSERT_TRUE(view.CopyIn(2 * kPage + 10, x.data(), x.size()));
    EXPECT_EQ(PositionedRead(2 * kPage + 10, 100), x);
    // The byte right after the 100 written keeps its 'c', so the copy stopped on time.
    EXPECT_EQ(PositionedRead(2 * kPage + 110, 1), "c");

    // A positioned write, seen through the view.
    ASSERT_EQ(pwrite(fd_, "HELLO", 5, 7), 5);
    std::string got(5, '\0');
    ASSERT_TRUE(view.CopyOut(got.data(), 7, 5));
    EXPECT_EQ(got, "HELLO");
}

TEST_F(MappedViewTest, RangesBeyondTheCoverAndWritesToAReadOnlyViewAreRefused) {
    MappedFileView view;
    ASSERT_TRUE(view.Map(fd_, 2 * kPage, false)); // the third page is not known to it
    std::string page(kPage, '\0');
    EXPECT_FALSE(view.CopyOut(page.data(), 2 * kPage, kPage));
    // Starts on the last covered byte and ends one past it; one byte too many refuses the range.
    EXPECT_FALSE(view.CopyOut(page.data(), 2 * kPage - 1, 2));
    // This offset plus 1 wraps to 0 in 64 bits, so a plain check of the sum against the cover
    // would let it through.
    EXPECT_FALSE(view.CopyOut(page.data(), ~std::uint64_t{0}, 1));
    EXPECT_TRUE(view.CopyOut(page.data(), kPage, kPage));
    // Offset 0 is covered, so the refusal comes from the false given to Map.
    EXPECT_FALSE(view.CopyIn(0, page.data(), 1));

    ASSERT_TRUE(view.Cover(3 * kPage));
    EXPECT_TRUE(view.CopyOut(page.data(), 2 * kPage, kPage));
    EXPECT_EQ(page, std::string(kPage, 'c'));
    ASSERT_TRUE(view.Cover(kPage)); // never shrinks
    EXPECT_EQ(view.Covered(), 3 * kPage);

    view.Unmap();
    EXPECT_FALSE(view.IsMapped());
    EXPECT_FALSE(view.CopyOut(page.data(), 0, 1));
}

TEST_F(MappedViewTest, GrowthBeyondTheReservationRemaps) {
    MappedFileView view;
    ASSERT_TRUE(view.Map(fd_, 3 * kPage, true));
    const std::uint64_t big = std::uint64_t{600} << 20; // past the first reservation
    // The file has to grow first, since touching mapped pages past its end would fault.
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(big)), 0);
    ASSERT_TRUE(view.Cover(big));
    ASSERT_TRUE(view.CopyIn(big - kPage, "END", 3));
    EXPECT_EQ(PositionedRead(big - kPage, 3), "END");
    std::string page(kPage, '\0');
    ASSERT_TRUE(view.CopyOut(page.data(), 0, kPage)); // earlier bytes still in place
    EXPECT_EQ(page, std::string(kPage, 'a'));
}

TEST_F(MappedViewTest, ACopyThatFaultsAnswersFalseInsteadOfEndingTheProcess) {
    MappedFileView view;
    ASSERT_TRUE(view.Map(fd_, 3 * kPage, true));
    // The view still covers 12288 bytes while the file holds 4096, so the range check passes and
    // the copy itself meets the SIGBUS.
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(kPage)), 0); // cut behind the view's back
    std::string page(kPage, '\0');
    EXPECT_FALSE(view.CopyOut(page.data(), 2 * kPage, kPage));
    EXPECT_FALSE(view.CopyIn(2 * kPage, page.data(), kPage));
    // The guard is ready again for the next copy; the page still there works.
    EXPECT_FALSE(view.CopyOut(page.data(), kPage, 1));
    ASSERT_TRUE(view.CopyOut(page.data(), 0, kPage));
    EXPECT_EQ(page, std::string(kPage, 'a'));
}

void EarlierBusHandler(int) {}

bool BusHandlerIs(void (*handler)(int)) {
    struct sigaction current {};
    // With no new action given, sigaction only reports the current one. The SA_SIGINFO test comes
    // first because sa_handler is meaningful only without that flag.
    sigaction(SIGBUS, nullptr, &current);
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == handler;
}

// The fault guard lives only while views are mapped: once the last one goes,
// whatever handled SIGBUS before is back (a library unloaded then leaves no
// handler of its own behind).
TEST_F(MappedViewTest, TheFaultGuardIsInstalledOnlyWhileViewsAreMapped) {
    struct sigaction earlier {}, saved {};
    earlier.sa_handler = EarlierBusHandler;
    sigemptyset(&earlier.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &earlier, &saved), 0);
    {
        MappedFileView first, second;
        ASSERT_TRUE(first.Map(fd_, kPage, false));
        EXPECT_FALSE(BusHandlerIs(EarlierBusHandler));
        ASSERT_TRUE(second.Map(fd_, kPage, false));
        first.Unmap();
        EXPECT_FALSE(BusHandlerIs(EarlierBusHandler));
        std::string page(kPage, '\0');
        EXPECT_TRUE(second.CopyOut(page.data(), 0, kPage));
    }
    // The second view was never unmapped by hand: leaving its scope released the last mapping.
    EXPECT_TRUE(BusHandlerIs(EarlierBusHandler));
    sigaction(SIGBUS, &saved, nullptr);
}

} // namespace
