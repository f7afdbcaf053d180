/*
 * Turns the ini file into a ServerSettings value and, on the way, switches the process to those
 * settings. Small typed readers fetch values from the property tree and give a default when a key
 * is missing or does not convert; the value rules then clamp, round or replace them.
 * ReadServerConfiguration works in a fixed order: parse the file, direct the logs, resolve the
 * database root, then set the cache and read-ahead values. An unusable root stops it before any of
 * those last values change, while an unreadable file only leaves an empty tree and so the
 * defaults.
 */
#include "server_config.h"

#include "database_root.h"
#include "server_state.h"

#include "orv/log/clogger.h"
#include "orv/page/settings.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

namespace orvs {

namespace {

using Tree = boost::property_tree::iptree;

constexpr const char* kCurrentVersionKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::size_t kProductNameLimit = 1024;

// The default log file `name` in the folder of LOGFILES, else of TEMP, else
// the current folder.
std::string DefaultLogFile(const char* name) {
    // A LOGFILES that is set but empty still counts: TEMP is then not consulted and the bare name
    // lands in the current folder.
    const char* folder = std::getenv("LOGFILES");
    if (folder == nullptr)
        folder = std::getenv("TEMP");
    if (folder == nullptr)
        return name;
    std::string path = folder;
    // A separator is added only where the folder lacks one, so "/var/log" gives
    // "/var/log/orvs.log". An empty folder gets none, because a leading slash would point at the
    // file system's root.
    if (!path.empty() && path.back() != '/' && path.back() != '\\')
        path += '/';
    return path + name;
}

void SetLogFile(orv::Clogger& log, const std::string& configured, const char* defaultName) {
    const std::string name = configured.empty() ? DefaultLogFile(defaultName) : configured;
    try {
        log.SetFile(name);
    } catch (const std::exception& e) {
        // The log keeps its previous file; the server still starts.
        std::fprintf(stderr, "Unable to open log file '%s': %s\n", name.c_str(), e.what());
    }
}

std::string Text(const Tree& tree, const char* key) {
    return tree.get<std::string>(key, std::string());
}

// The whole text must convert: "12k" or a number beyond the range of int gives the fallback, just
// as a missing key does.
int Integer(const Tree& tree, const char* key, int fallback) {
    return tree.get_optional<int>(key).value_or(fallback);
}

// An unsigned 32-bit value: decimal digits only (no sign), else the default.
std::uint32_t Unsigned(const Tree& tree, const char* key, std::uint32_t fallback) {
    const boost::optional<std::string> text = tree.get_optional<std::string>(key);
    if (!text || text->empty())
        return fallback;
    std::uint32_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // Parsing stops at the first non-digit, so "512k" fails the end check, while 4294967296
    // overflows 32 bits and fails the error check.
    if (ec != std::errc() || ptr != end)
        return fallback;
    return value;
}

platform::DriveTable Drives(const Tree& tree) {
    platform::DriveTable drives;
    const auto section = tree.get_child_optional("drives");
    if (!section)
        return drives;
    for (const auto& [key, value] : *section) {
        // Only one-letter keys count, so "D:" is skipped. A lower-case "d" is stored under 'D',
        // which leaves the table with upper-case letters only.
        if (key.size() != 1)
            continue;
        char letter = key[0];
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z' || value.data().empty())
            continue;
        drives[letter] = value.data();
    }
    return drives;
}

// The registry value comes first; a failed lookup or an empty value falls back to the platform's
// own name. A name of 1024 characters or more is cut to 1023.
std::string ProductName() {
    platform::Registry registry;
    std::string name;
    if (registry.GetString(kCurrentVersionKey, "ProductName", name) != platform::winerr::Success ||
        name.empty())
        name = platform::os_product_name();
    if (name.size() >= kProductNameLimit)
        name.resize(kProductNameLimit - 1);
    return name;
}

const char* CrcModeText(int mode) {
    switch (mode) {
    case 0: return "CRC's disabled";
    case 1: return "CRC's will be updated but not checked";
    case 2: return "CRC's will be used to check for disc errors";
    case 3: return "CRC's will be used to check for disc and memory errors";
    default: return "Unrecognised CRC mode selected";
    }
}

} // namespace

// The range test comes before the narrowing cast, so 65537 becomes the default port instead of
// wrapping to 1. A missing key arrives here as 0 and takes the same way.
std::uint16_t PortSetting(int value) {
    return value >= 1 && value <= 65534 ? static_cast<std::uint16_t>(value) : kDefaultPort;
}

std::uint64_t CacheBytesSetting(std::uint32_t kb) {
    std::uint64_t value = kb == 0 ? 2000 : kb;
    if (value < 256)
        value = 256;
    const std::uint64_t bytes = value * 1024;
    // Rounds up to whole granules. The default of 2000 KB is 2048000 bytes, which needs 5
    // granules, so 2150400 bytes (2100 KB) result; the minimum of 256 KB becomes one granule, 420
    // KB.
    return (bytes + kCacheGranuleBytes - 1) / kCacheGranuleBytes * kCacheGranuleBytes;
}

std::uint32_t ReadAheadKbSetting(int value) {
    if (value < 0)
        return 0;
    if (value > 16000)
        return 16000;
    return static_cast<std::uint32_t>(value);
}

ServerSettings ReadServerConfiguration(const std::string& path, orv::Clogger& mainLog,
                                       orv::Clogger& errorLog) {
    Tree tree;
    std::optional<std::string> readError;
    try {
        boost::property_tree::read_ini(path, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        tree.clear();
        readError = e.line() > 0 ? e.message() + " (line " + std::to_string(e.line()) + ")"
                                 : e.message();
    } catch (const std::exception& e) {
        tree.clear();
        readError = e.what();
    }

    // The logs first, so that nothing below is lost.
    SetLogFile(mainLog, Text(tree, "server.logfile"), "orvs.log");
    SetLogFile(errorLog, Text(tree, "server.errorlogfile"), "orvs$err.log");
    if (readError)
        errorLog.Log("Unable to read configuration file '%s': %s", path.c_str(),
                     readError->c_str());

    mainLog.Log("Starting %s version %s (%s)", kOrvsDisplayName, kOrvsVersion, kOrvsBuild);
    // A file that parses but holds no entries also leaves the tree empty, so it is logged as not
    // found.
    const bool haveFile = !tree.empty();
    if (haveFile)
        mainLog.Log("Reading configuration from %s", path.c_str());
    else
        mainLog.Log("No configuration file was found; using defaults");

    const platform::os_version_info version = platform::os_version();
    mainLog.Log("Running on %s %s (%d.%d.%d)", ProductName().c_str(),
                platform::os_is_64bit() ? "64-bit" : "32-bit", static_cast<int>(version.major),
                static_cast<int>(version.minor), static_cast<int>(version.build));

    ServerSettings settings;
    // The drive table has to be filled before the root is resolved, since Resolve takes it as an
    // argument.
    settings.drives = Drives(tree);
    const std::string root = Text(tree, "server.databasepath");
    if (root.empty()) {
        mainLog.Log("Database root has not been set!");
        mainLog.Log("%s", kNoRootWarning);
    } else {
        try {
            settings.databaseRoot = CDatabaseRoot::Resolve(root, settings.drives);
        } catch (...) {
            // The bare rethrow keeps the exception's type for COrvs::Run, which writes its text to
            // the error log and ends the run.
            mainLog.Log("Database root directory is invalid!");
            throw;
        }
        mainLog.Log("Database root directory: %s", settings.databaseRoot.c_str());
    }

    settings.port = PortSetting(Integer(tree, "server.port", 0));

    // Any non-zero number is folded to 1, so the stored mode is 0 or 1; text that is no number
    // counts as 0.
    settings.flushMode = Integer(tree, "server.flushmode", 0) == 0 ? 0 : 1;
    orv::SetFlushModeSetting(settings.flushMode);
    mainLog.Log(settings.flushMode == 0
                    ? "Cache buffers will be written to disc in the background"
                    : "Cache buffers will be written to disc after each operation");

    settings.cacheBytes = CacheBytesSetting(Unsigned(tree, "server.maxcachebuffers", 0));
    orv::SetCacheByteLimit(static_cast<std::size_t>(settings.cacheBytes));
    mainLog.Log("Max cache buffers set to %lluKbytes",
                static_cast<unsigned long long>(settings.cacheBytes / 1024));

    // A mode outside 0..3 is passed on unchanged; only its log text differs.
    settings.crcMode = Integer(tree, "server.crcmode", 2);
    orv::SetCrcModeSetting(settings.crcMode);
    mainLog.Log("%s", CrcModeText(settings.crcMode));

    settings.readAheadKb = ReadAheadKbSetting(Integer(tree, "server.readahead", 1000));
    // The setting is capped at 16000 KB, so the product is at most 16384000 bytes and fits in 32
    // bits.
    SetRecordReadAheadCap(settings.readAheadKb * 1024u);
    SetSqlReadAheadCap(settings.readAheadKb * 1024u);
    mainLog.Log("Read-ahead buffers set to %uKbytes", static_cast<unsigned>(settings.readAheadKb));

    if (haveFile)
        mainLog.Log("Finished reading configuration file");
    return settings;
}

} // namespace orvs
