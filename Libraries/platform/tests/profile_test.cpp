/*
 * Writes small ini files into a fresh temporary folder and checks how strings and integers are
 * read from them and how single lines are changed. Reading is forgiving: names ignore case, blanks
 * are trimmed, and a missing file, section or key gives the caller's default. Writing must leave
 * every other line as it was, so those tests compare the whole file byte for byte. The fixture
 * makes the folder but not the ini file, which exists only once a test writes it.
 */
#include "platform/profile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // afterwards holds the real folder name.
        std::string tmpl = (fs::temp_directory_path() / "profile_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ini_ = (dir_ / "test.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Write(const std::string& text) {
        std::ofstream f(ini_, std::ios::binary);
        f << text;
    }
    std::string Contents() const {
        std::ifstream f(ini_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    fs::path dir_;
    std::string ini_;
};

// The odd lines serve the cases below. [SERVER] repeats [Server] in other letters, so a search
// that ran on past the first section would find OnlyInSecond. The last section uses bare line
// feeds and ends without one.
const char kSample[] = "; leading comment\r\n"
                       "Orphan=before any section\r\n"
                       "[Server]\r\n"
                       "  Port = 2293  \r\n"
                       "Quoted=\"  spaced value  \"\r\n"
                       "Single='x'\r\n"
                       "Unbalanced=\"abc\r\n"
                       "TwoPairs=\"\"x\"\"\r\n"
                       "Empty=\r\n"
                       "; Commented=1\r\n"
                       "NoEquals\r\n"
                       "Dup=first\r\n"
                       "Dup=second\r\n"
                       "Eq=a=b\r\n"
                       "[ merovane ]\r\n"
                       "BrowserPath=C:\\Requests\r\n"
                       "[SERVER]\r\n"
                       "Port=9999\r\n"
                       "OnlyInSecond=yes\r\n"
                       "[Last]\n"
                       "Tail=no newline";

TEST_F(ProfileTest, ReadsStringsLikeTheWindowsFunction) {
    Write(kSample);
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        const char* expected;
    };
    const Case cases[] = {
        {"Server", "Port", "d", "2293"},               // trimmed around key and value
        {"server", "PORT", "d", "2293"},               // case-insensitive section and key
        {"Server", "Quoted", "d", "  spaced value  "}, // one pair of quotes removed
        {"Server", "Single", "d", "x"},                // single quotes too
        {"Server", "Unbalanced", "d", "\"abc"},        // unmatched quote kept
        {"Server", "TwoPairs", "d", "\"x\""},          // only one pair removed
        {"Server", "Empty", "d", ""},                  // present but empty: not the default
        {"Server", "Commented", "d", "d"},             // comment lines are not keys
        {"Server", "; Commented", "d", "d"},
        {"Server", "NoEquals", "d", "d"},
        {"Server", "Dup", "d", "first"},                  // first line of a key counts
        {"Server", "Eq", "d", "a=b"},                     // value after the first '='
        {"Server", "OnlyInSecond", "d", "d"},             // only the first section is searched
        {"Merovane", "BrowserPath", "d", "C:\\Requests"}, // trimmed section name
        {"Last", "Tail", "d", "no newline"},              // LF file end without newline
        {"Server", "Orphan", "d", "d"},
        {"Missing", "Port", "def  ", "def"}, // default's trailing blanks dropped
        {"Server", "Missing", nullptr, ""},  // null default reads as empty
    };
    for (const auto& c : cases) {
        // 1024 is larger than any value here, so nothing is cut; cutting has its own test below.
        EXPECT_EQ(platform::ProfileString(c.section, c.key, c.def, 1024, ini_), c.expected)
            << c.section << "/" << c.key;
    }
}

TEST_F(ProfileTest, BufferCutsTheText) {
    Write("[S]\nK=abcdef\n");
    // Four bytes hold three letters and the terminator, so "abcdef" becomes "abc" and the count
    // returned, 3, leaves the terminator out. With size 1 there is room for the terminator only.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(platform::GetProfileString("S", "K", "", buf, sizeof buf, ini_), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(platform::GetProfileString("S", "K", "", buf, 1, ini_), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(platform::GetProfileString("S", "K", "", buf, 0, ini_), 0u);
    // The size given here counts a terminator as well: six letters need 7, and 6 gives "abcde". A
    // default is cut in the same way, "defaultlong" with 5 to "defa".
    EXPECT_EQ(platform::ProfileString("S", "K", "", 7, ini_), "abcdef");
    EXPECT_EQ(platform::ProfileString("S", "K", "", 6, ini_), "abcde");
    EXPECT_EQ(platform::ProfileString("S", "None", "defaultlong", 5, ini_), "defa");
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
    // Nothing has been written yet, so the file does not exist. Further down it exists but is
    // empty, and the answers must be of the same kind.
    EXPECT_EQ(platform::ProfileString("S", "K", "fallback", 1024, ini_), "fallback");
    EXPECT_EQ(platform::GetProfileInt("S", "K", 42, ini_), 42);
    Write("");
    EXPECT_EQ(platform::ProfileString("S", "K", "fallback", 1024, ini_), "fallback");
    EXPECT_EQ(platform::GetProfileInt("S", "K", -7, ini_), -7);
}

TEST_F(ProfileTest, ReadsIntegers) {
    // Reading stops at the first character that does not fit the number, so "12abc" is 12 and "1
    // 2" is 1. A leading 0x means hexadecimal, but a leading zero does not mean octal. Text
    // without any digits gives 0, while an empty value gives the default, 99. Results wrap at 32
    // bits: 4294967297 is 2^32 + 1 and gives 1, and 4294967295 gives -1.
    Write("[N]\r\n"
          "Plain=300\r\nNeg=-5\r\nPlus=+7\r\nTrail=12abc\r\nAlpha=abc\r\nHex=0x1F\r\n"
          "HexNeg=-0x10\r\nHexBad=0xZ\r\nEmpty=\r\nQuoted=\"44\"\r\nBig=4294967295\r\n"
          "Wrap=4294967297\r\nSpaceIn=1 2\r\nOct=010\r\n");
    struct Case {
        const char* key;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"Plain", 300}, {"Neg", -5},     {"Plus", 7},    {"Trail", 12}, {"Alpha", 0},
        {"Hex", 31},    {"HexNeg", -16}, {"HexBad", 0},  {"Empty", 99}, {"Quoted", 44},
        {"Big", -1},    {"Wrap", 1},     {"SpaceIn", 1}, {"Oct", 10},   {"Absent", 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::GetProfileInt("n", c.key, 99, ini_), c.expected) << c.key;
}

TEST_F(ProfileTest, WritingReplacesOneLineAndKeepsTheRest) {
    Write("; settings\r\n[Server]\r\nPort = 2293 ; "
          "old\r\nTimeout=15\r\n\r\n[Web]\r\nCryptKey=00\r\n");
    // The whole line is replaced: the blanks around '=' and the "; old" after the value go, and
    // the key takes the caller's spelling.
    ASSERT_TRUE(platform::WriteProfileString("server", "PORT", "4000", ini_));
    EXPECT_EQ(Contents(),
              "; settings\r\n[Server]\r\nPORT=4000\r\nTimeout=15\r\n\r\n[Web]\r\nCryptKey=00\r\n");
    EXPECT_EQ(platform::GetProfileInt("Server", "Port", 0, ini_), 4000);
}

TEST_F(ProfileTest, WritingAddsKeysAndSections) {
    // Two awkward places for a new key: [Server] ends in a blank line, which must stay below the
    // added Timeout, and the last line has no line end, so one must be added before Other can
    // follow.
    Write("[Server]\r\nPort=1\r\n\r\n[Web]\r\nCryptKey=00");
    ASSERT_TRUE(platform::WriteProfileString("Server", "Timeout", "20", ini_));
    ASSERT_TRUE(platform::WriteProfileString("Web", "Other", "x", ini_));
    ASSERT_TRUE(platform::WriteProfileString("New", "Key", "v", ini_));
    EXPECT_EQ(Contents(), "[Server]\r\nPort=1\r\nTimeout=20\r\n\r\n[Web]\r\nCryptKey=00\r\n"
                          "Other=x\r\n[New]\r\nKey=v\r\n");
}

TEST_F(ProfileTest, WritingKeepsLineFeedFilesAndCreatesMissingFiles) {
    ASSERT_TRUE(platform::WriteProfileString("A", "K", "1", ini_));
    // A file made from nothing gets CR LF line ends; an existing one keeps the kind it has.
    EXPECT_EQ(Contents(), "[A]\r\nK=1\r\n");
    Write("[A]\nK=1\n");
    ASSERT_TRUE(platform::WriteProfileString("A", "L", "2", ini_));
    EXPECT_EQ(Contents(), "[A]\nK=1\nL=2\n");
}

TEST_F(ProfileTest, WritingNullRemovesKeyOrSection) {
    Write("[A]\r\nK=1\r\nL=2\r\n[B]\r\nM=3\r\n[C]\r\nN=4\r\n");
    ASSERT_TRUE(platform::WriteProfileString("A", "K", nullptr, ini_));
    // A null key removes the section with its header and all its keys.
    ASSERT_TRUE(platform::WriteProfileString("B", nullptr, nullptr, ini_));
    // Removing what is not there succeeds and must not create a [Z] section.
    ASSERT_TRUE(platform::WriteProfileString("Z", "K", nullptr, ini_));
    EXPECT_EQ(Contents(), "[A]\r\nL=2\r\n[C]\r\nN=4\r\n");
}

TEST_F(ProfileTest, WritingIntoAMissingFolderFails) {
    // The file is created when missing, but not the folder it would be in.
    EXPECT_FALSE(platform::WriteProfileString("A", "K", "1", (dir_ / "no" / "x.ini").string()));
}

} // namespace
