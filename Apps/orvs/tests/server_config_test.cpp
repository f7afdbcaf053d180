/*
 * Feeds small ini files to the configuration reader and compares three results: the returned
 * settings, the process-wide caps and modes it leaves behind, and the lines in the main and error
 * logs. Each test works in its own temporary folder, with LOGFILES pointing there so that the logs
 * land where the fixture looks. Log files are read only after an expected last line has appeared
 * in them. When a test ends, a guard puts the environment and the global settings back, so no test
 * depends on what ran before it.
 */
#include "server_config.h"

#include "server_state.h"
#include "support/log_file.h"
#include "support/temp_folder.h"

#include "orv/page/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

using orvstest::HasMessage;
using orvstest::LogMessages;
using orvstest::WaitForMessage;

// Keeps LOGFILES and TEMP as they were, and the process-wide settings.
class SettingsGuard {
public:
    // Each value is copied into a string because later setenv calls may invalidate the pointer
    // from getenv. An unset variable is kept as nullopt, so that it is unset again later and not
    // set to an empty text.
    SettingsGuard() {
        for (const char* name : {"LOGFILES", "TEMP"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SettingsGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        // Reading a configuration changes these process-wide values, so a small cap set by one
        // test would otherwise reach the next.
        orv::ResetLibrarySettings();
        orvs::SetRecordReadAheadCap(orvs::kDefaultReadAheadBytes);
        orvs::SetSqlReadAheadCap(orvs::kDefaultReadAheadBytes);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class ServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LOGFILES", dir.path().c_str(), 1);
        ::unsetenv("TEMP");
    }

    std::string Ini() const { return dir.path() + "/orv.ini"; }
    std::string MainFile() const { return dir.path() + "/orvs.log"; }
    std::string ErrorFile() const { return dir.path() + "/orvs$err.log"; }
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before the reader opens the file.
    void WriteIni(const std::string& text) const { std::ofstream(Ini(), std::ios::trunc) << text; }

    // Reads the configuration with fresh loggers and returns the main log's
    // messages once its last line is written.
    orvs::ServerSettings Read(const std::string& lastLine = "Finished reading configuration file") {
        orv::Clogger mainLog(orvstest::LogOptions());
        orv::Clogger errorLog(orvstest::LogOptions());
        // Old logs go first: the table test calls this repeatedly in one folder, and a leftover
        // last line would end the wait too early.
        fs::remove(MainFile());
        fs::remove(ErrorFile());
        orvs::ServerSettings settings = orvs::ReadServerConfiguration(Ini(), mainLog, errorLog);
        // Gives the wait below a line to look for even when no error was logged. It also counts in
        // errors: one entry means a read without errors, two mean one error.
        errorLog.Log("end");
        EXPECT_TRUE(WaitForMessage(MainFile(), lastLine));
        EXPECT_TRUE(WaitForMessage(ErrorFile(), "end"));
        messages = LogMessages(MainFile());
        errors = LogMessages(ErrorFile());
        return settings;
    }

    // Declared first, so the environment is saved before SetUp changes it and restored after the
    // other members are gone.
    SettingsGuard guard;
    TempFolder dir;
    std::vector<std::string> messages, errors;
};

TEST_F(ServerConfigTest, KeyValuesTheirClampsAndLogLines) {
    struct Case {
        std::string line;       // under [server]
        std::string logLine;    // expected in the main log ("" none)
        std::function<void(const orvs::ServerSettings&)> check;
    };
    // Ports outside 1 to 65534 fall back to 1022 and are not clamped. Cache sizes are rounded up
    // to a multiple of 420 Kbytes: 300 gives 420, 2000 gives 2100, and 4294967295 gives 10226113 *
    // 420 = 4294967460. Zero, negative and larger than 32-bit values take the default of 2100.
    const Case cases[] = {
        {"port=0", "", [](auto& s) { EXPECT_EQ(s.port, 1022); }},
        {"port=65535", "", [](auto& s) { EXPECT_EQ(s.port, 1022); }},
        {"port=-1", "", [](auto& s) { EXPECT_EQ(s.port, 1022); }},
        {"port=abc", "", [](auto& s) { EXPECT_EQ(s.port, 1022); }},
        {"port=65534", "", [](auto& s) { EXPECT_EQ(s.port, 65534); }},
        {"PORT=2001", "", [](auto& s) { EXPECT_EQ(s.port, 2001); }},
        {"maxcachebuffers=1", "Max cache buffers set to 420Kbytes",
         [](auto& s) { EXPECT_EQ(orv::CacheByteLimit(), 430080u); EXPECT_EQ(s.cacheBytes, 430080u); }},
        {"maxcachebuffers=0", "Max cache buffers set to 2100Kbytes",
         [](auto&) { EXPECT_EQ(orv::CacheByteLimit(), 2100u * 1024u); }},
        {"maxcachebuffers=2000", "Max cache buffers set to 2100Kbytes", nullptr},
        {"maxcachebuffers=4200", "Max cache buffers set to 4200Kbytes", nullptr},
        {"maxcachebuffers=300", "Max cache buffers set to 420Kbytes", nullptr},
        {"maxcachebuffers=-5", "Max cache buffers set to 2100Kbytes", nullptr},
        // The largest value does not overflow.
        {"maxcachebuffers=4294967295", "Max cache buffers set to 4294967460Kbytes",
         [](auto& s) { EXPECT_EQ(s.cacheBytes, 4398046679040ull); }},
        {"maxcachebuffers=4294967296", "Max cache buffers set to 2100Kbytes", nullptr},
        {"readahead=-5", "Read-ahead buffers set to 0Kbytes",
         [](auto&) {
             // One key sets both caps, and a negative value becomes 0 and not the default.
             EXPECT_EQ(orvs::RecordReadAheadCap(), 0u);
             EXPECT_EQ(orvs::SqlReadAheadCap(), 0u);
         }},
        {"readahead=20000", "Read-ahead buffers set to 16000Kbytes",
         [](auto&) { EXPECT_EQ(orvs::RecordReadAheadCap(), 16000u * 1024u); }},
        {"readahead=64", "Read-ahead buffers set to 64Kbytes",
         [](auto&) { EXPECT_EQ(orvs::SqlReadAheadCap(), 64u * 1024u); }},
        {"flushmode=0", "Cache buffers will be written to disc in the background",
         [](auto&) { EXPECT_EQ(orv::FlushModeSetting(), 0); }},
        {"flushmode=7", "Cache buffers will be written to disc after each operation",
         [](auto& s) { EXPECT_EQ(s.flushMode, 1); EXPECT_EQ(orv::FlushModeSetting(), 1); }},
        {"crcmode=0", "CRC's disabled", [](auto&) { EXPECT_EQ(orv::CrcModeSetting(), 0); }},
        {"crcmode=1", "CRC's will be updated but not checked", nullptr},
        {"crcmode=3", "CRC's will be used to check for disc and memory errors", nullptr},
        {"crcmode=9", "Unrecognised CRC mode selected",
         [](auto& s) { EXPECT_EQ(s.crcMode, 9); EXPECT_EQ(orv::CrcModeSetting(), 9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The mixed-case section name and the CRLF line ends are part of the test; the reader has
        // to accept both.
        WriteIni("[Server]\r\n" + c.line + "\r\n");
        const orvs::ServerSettings settings = Read();
        if (!c.logLine.empty()) {
            EXPECT_TRUE(HasMessage(messages, c.logLine));
        }
        if (c.check)
            c.check(settings);
        // Only the marker may be there: even a rejected value such as port=abc is replaced without
        // an entry in the error log.
        EXPECT_TRUE(errors == std::vector<std::string>{"end"});
    }
}

TEST_F(ServerConfigTest, DefaultsWithoutAFileAndTheReadErrorIsLogged) {
    // Without a usable file the closing "Finished reading" line is not written, so the wait is for
    // the last of the nine default lines.
    const orvs::ServerSettings settings = Read("Read-ahead buffers set to 1000Kbytes");
    ASSERT_EQ(messages.size(), 9u);
    EXPECT_EQ(messages[0], "Starting ORV Server version 3.22.0.5557 (Release)");
    EXPECT_EQ(messages[1], "No configuration file was found; using defaults");
    EXPECT_TRUE(std::regex_match(messages[2],
                                 std::regex("Running on .+ (64|32)-bit \\(\\d+\\.\\d+\\.\\d+\\)")))
        << messages[2];
    EXPECT_EQ(messages[3], "Database root has not been set!");
    EXPECT_EQ(messages[4], orvs::kNoRootWarning);
    EXPECT_EQ(messages[5], "Cache buffers will be written to disc in the background");
    EXPECT_EQ(messages[6], "Max cache buffers set to 2100Kbytes");
    EXPECT_EQ(messages[7], "CRC's will be used to check for disc errors");
    EXPECT_EQ(messages[8], "Read-ahead buffers set to 1000Kbytes");
    EXPECT_EQ(settings.port, 1022);
    EXPECT_EQ(settings.databaseRoot, "");
    EXPECT_EQ(orv::CrcModeSetting(), 2);
    EXPECT_EQ(orv::FlushModeSetting(), 0);
    EXPECT_EQ(orvs::RecordReadAheadCap(), 1000u * 1024u);
    // The failure to read the file reaches the error log that was set up.
    ASSERT_EQ(errors.size(), 2u);
    // A search from position 0 accepts the text only as a prefix. The cause that follows depends
    // on the system and is left open.
    EXPECT_EQ(errors[0].rfind("Unable to read configuration file '" + Ini() + "': ", 0), 0u)
        << errors[0];
}

TEST_F(ServerConfigTest, MalformedFileTakesTheDefaults) {
    WriteIni("[server]\nport=2000\nport=2001\n");
    const orvs::ServerSettings settings = Read("Read-ahead buffers set to 1000Kbytes");
    EXPECT_EQ(settings.port, 1022);
    EXPECT_TRUE(HasMessage(messages, "No configuration file was found; using defaults"));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Unable to read configuration file '" + Ini() + "': ", 0), 0u);
    EXPECT_NE(errors[0].find("line 3"), std::string::npos) << errors[0];
}

TEST_F(ServerConfigTest, LogFilesRootAndDrivesFromTheFile) {
    fs::create_directories(dir.path() + "/disk/Data");
    // Links in the temporary path are resolved up front, because the results below are compared as
    // plain text.
    const std::string base = fs::canonical(dir.path()).string();
    ::unsetenv("LOGFILES");
    // With LOGFILES unset, the log names in the file decide. The root passes through the drive
    // table: D: becomes base/disk, and data finds the folder Data whatever its case, which gives
    // base/disk/Data.
    WriteIni("[drives]\nd=" + base + "/disk\n[SERVER]\nLogFile=" + dir.path() +
             "/main.log\nerrorlogfile=" + dir.path() + "/error.log\ndatabasepath=D:\\data\n");
    orv::Clogger mainLog(orvstest::LogOptions());
    orv::Clogger errorLog(orvstest::LogOptions());
    const orvs::ServerSettings settings = orvs::ReadServerConfiguration(Ini(), mainLog, errorLog);
    errorLog.Log("end");
    ASSERT_TRUE(WaitForMessage(dir.path() + "/main.log", "Finished reading configuration file"));
    ASSERT_TRUE(WaitForMessage(dir.path() + "/error.log", "end"));
    EXPECT_EQ(settings.databaseRoot, base + "/disk/Data");
    // The letter is stored in upper case although the file says d.
    EXPECT_EQ(settings.drives.at('D'), base + "/disk");
    const auto lines = LogMessages(dir.path() + "/main.log");
    EXPECT_EQ(lines[1], "Reading configuration from " + Ini());
    EXPECT_TRUE(HasMessage(lines, "Database root directory: " + base + "/disk/Data"));
    EXPECT_FALSE(fs::exists(MainFile()));
}

TEST_F(ServerConfigTest, AMissingRootIsLoggedAndRaised) {
    WriteIni("[server]\ndatabasepath=" + dir.path() + "/missing\nport=2000\n");
    orv::Clogger mainLog(orvstest::LogOptions());
    orv::Clogger errorLog(orvstest::LogOptions());
    try {
        orvs::ReadServerConfiguration(Ini(), mainLog, errorLog);
        // Reached only when the call returns, so a root that is accepted by mistake fails the
        // test.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to locate database root directory");
    }
    // The main log is already set up when the root is checked, so the reason can be found there as
    // well as in the exception.
    ASSERT_TRUE(WaitForMessage(MainFile(), "Database root directory is invalid!"));
}

TEST(ServerConfigRules, ValueRules) {
    EXPECT_EQ(orvs::PortSetting(1), 1);
    EXPECT_EQ(orvs::PortSetting(65534), 65534);
    EXPECT_EQ(orvs::PortSetting(0), 1022);
    EXPECT_EQ(orvs::PortSetting(65535), 1022);
    // The argument is in Kbytes and the result in bytes: 421 rounds up to 840, and 840 * 1024 =
    // 860160.
    EXPECT_EQ(orvs::CacheBytesSetting(0), 2150400u);
    EXPECT_EQ(orvs::CacheBytesSetting(255), 430080u);
    EXPECT_EQ(orvs::CacheBytesSetting(421), 860160u);
    EXPECT_EQ(orvs::CacheBytesSetting(4194304), 4295208960ull); // beyond 32 bits
    EXPECT_EQ(orvs::ReadAheadKbSetting(-1), 0u);
    EXPECT_EQ(orvs::ReadAheadKbSetting(16001), 16000u);
    EXPECT_EQ(orvs::ReadAheadKbSetting(1000), 1000u);
}

} // namespace
