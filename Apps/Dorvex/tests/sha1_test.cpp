// SHA-1 digests: the FIPS 180-4 vectors, the padding boundaries against the
// system's sha1sum, updates of any sizes, and files around the read chunk.
#include "sha1.h"

#include "support/child_process.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

// Finalises the digest itself, so callers must not call Final first: that would report the digest
// of an empty message. The object can take a new message afterwards.
std::string Report(CSha1& sha) {
    sha.Final();
    char out[CSha1::kReportSize + 8];
    // Filled with a visible character so that the check of position 40 proves ReportHash wrote the
    // terminator.
    std::fill(std::begin(out), std::end(out), 'x');
    EXPECT_TRUE(sha.ReportHash(out));
    EXPECT_EQ(out[40], '\0');
    return out;
}

// The length is passed as 32 bits, so messages have to stay below 4 GiB.
std::string Digest(const std::string& message) {
    CSha1 sha;
    sha.Update(message.data(), static_cast<std::uint32_t>(message.size()));
    return Report(sha);
}

// Bytes that differ from position to position and across lengths.
std::string Bytes(std::size_t size) {
    std::string out(size, '\0');
    // Gives 7, 138, 13 and so on. As 131 is odd, 256 bytes in a row all differ before the pattern
    // repeats.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return out;
}

std::string WriteFile(const TempFolder& dir, const std::string& name, const std::string& data) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The digest that sha1sum reports for a file, in upper case.
std::string Sha1sum(const std::string& path) {
    // The program prints the digest before the file name, so the first 40 characters are kept.
    // Shorter output stays short, and the caller checks the length.
    std::string out;
    EXPECT_EQ(RunProgram({"/usr/bin/sha1sum", path}, &out), 0) << out;
    out = out.substr(0, 40);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

TEST(Sha1, Fips180Vectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The 56-byte message needs a second block for its padding, as 56 + 1 + 8 is more than 64.
    const Case cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "A49B2446A02C645BF419F995B67091253A04A259"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(Digest(c.message), c.digest);
    }
    // One million 'a' added 1000 bytes at a time.
    CSha1 sha;
    // 1000 is not a multiple of the 64-byte block, so most calls start or end inside a block.
    const std::string thousand(1000, 'a');
    for (int i = 0; i < 1000; ++i)
        sha.Update(thousand.data(), 1000);
    EXPECT_EQ(Report(sha), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

// Padding adds one byte and an 8-byte length. At 55 bytes that fills a block exactly, from 56 it
// spills into another, and at 64 the message itself ends on a block. Updates from memory and from
// a file must both agree with the system's program.
TEST(Sha1, PaddingBoundariesAgreeWithSha1sum) {
    TempFolder dir;
    for (std::size_t size = 55; size <= 65; ++size) {
        SCOPED_TRACE(size);
        const std::string data = Bytes(size);
        const std::string path = WriteFile(dir, std::string("m").append(std::to_string(size)), data);
        const std::string expected = Sha1sum(path);
        ASSERT_EQ(expected.size(), 40u);
        EXPECT_EQ(Digest(data), expected);
        CSha1 sha;
        ASSERT_TRUE(sha.HashFile(path));
        EXPECT_EQ(Report(sha), expected);
    }
}

TEST(Sha1, ManyUpdatesOfRandomSizesGiveTheSameDigest) {
    const std::string data = Bytes(20000);
    const std::string whole = Digest(data);
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(28);
    for (int round = 0; round < 20; ++round) {
        // The first ten rounds stay around one block, with empty updates possible, and the later
        // ones can span many blocks in one call.
        std::uniform_int_distribution<std::size_t> size(0, round < 10 ? 70 : 3000);
        CSha1 sha;
        for (std::size_t at = 0; at < data.size();) {
            // The last piece is cut to what is left. A size of zero adds nothing and the loop
            // draws again.
            const std::size_t n = std::min(size(random), data.size() - at);
            sha.Update(data.data() + at, static_cast<std::uint32_t>(n));
            at += n;
        }
        EXPECT_EQ(Report(sha), whole) << "round " << round;
    }
}

// After Final nothing of the earlier message may remain, and Reset must drop bytes that were added
// but not finalised, leaving the digest of an empty message.
TEST(Sha1, FinalStartsANewMessage) {
    CSha1 sha;
    sha.Update("xyz", 3);
    sha.Final();
    sha.Update("abc", 3);
    EXPECT_EQ(Report(sha), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    sha.Update("junk", 4);
    sha.Reset();
    EXPECT_EQ(Report(sha), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(Sha1, FilesAroundTheReadChunk) {
    TempFolder dir;
    // One byte below, at and above 8000, then three times 8000 plus one, and an empty file, which
    // must still count as success.
    for (std::size_t size : {0u, 7999u, 8000u, 8001u, 24001u}) {
        SCOPED_TRACE(size);
        const std::string data = Bytes(size);
        const std::string path = WriteFile(dir, std::string("f").append(std::to_string(size)), data);
        CSha1 sha;
        ASSERT_TRUE(sha.HashFile(path));
        EXPECT_EQ(Report(sha), Digest(data));
    }
    // HashFile adds to what came before and does not finalise.
    const std::string path = WriteFile(dir, "tail", "c");
    CSha1 sha;
    sha.Update("ab", 2);
    ASSERT_TRUE(sha.HashFile(path));
    // This is the digest of "abc": "ab" from memory followed by "c" from the file.
    EXPECT_EQ(Report(sha), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// A failed HashFile must leave the state untouched, so the digest is still that of an empty
// message.
TEST(Sha1, MissingFileFails) {
    TempFolder dir;
    CSha1 sha;
    EXPECT_FALSE(sha.HashFile(dir.path() + "/missing"));
    EXPECT_EQ(Report(sha), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709") << "nothing was added";
}

} // namespace
