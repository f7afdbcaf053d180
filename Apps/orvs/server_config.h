#pragma once

// The server's configuration: section [server] of orv.ini (and its [drives]
// section for Windows drive letters).
//
//   logfile         main log file; default orvs.log in LOGFILES, else TEMP, else
//                   the current folder (may hold strftime patterns)
//   errorlogfile    error log file; the same with orvs$err.log
//   databasepath    database root folder; none by default (every path allowed)
//   port            1..65534; anything else gives 1022
//   flushmode       0 write cache buffers in the background; anything else after
//                   each operation
//   maxcachebuffers cache size in KB: 0 gives 2000, below 256 gives 256; rounded
//                   up to a multiple of 420 KB
//   crcmode         0..3 (default 2), kept as read
//   readahead       record and SQL-row read-ahead in KB, 0..16000 (default 1000)
//
// Keys compare ignoring case; a value that is missing or does not convert
// takes the default. [drives] maps a drive letter key ("D") to a folder.

#include "platform/native_path.h"

#include <cstdint>
#include <string>

namespace orv {
class Clogger;
}

namespace orvs {

// The server's name and version as its logs and console show them.
inline constexpr const char* kOrvsDisplayName = "ORV Server";
inline constexpr const char* kOrvsVersion = "3.22.0.5557";
inline constexpr const char* kOrvsBuild = "Release";

inline constexpr std::uint16_t kDefaultPort = 1022;

// The main-log line after "Database root has not been set!": without a root
// the server serves every path it is sent.
inline constexpr const char* kNoRootWarning =
    "Warning: without a database root (server.databasepath) clients may open and create "
    "files in any folder this server can reach";
inline constexpr std::uint64_t kCacheGranuleBytes = 430080; // 420 KB

struct ServerSettings {
    std::uint16_t port = kDefaultPort;
    std::string databaseRoot; // canonical; empty when none is configured
    platform::DriveTable drives;
    int flushMode = 0;
    std::uint64_t cacheBytes = 0;
    int crcMode = 2;
    std::uint32_t readAheadKb = 1000;
};

// Value rules of the keys, exposed for their tests.
std::uint16_t PortSetting(int value);
// The cache size in bytes for a maxcachebuffers value in KB (computed in 64
// bits: any 32-bit KB value fits).
std::uint64_t CacheBytesSetting(std::uint32_t kb);
std::uint32_t ReadAheadKbSetting(int value);

// Reads the configuration file `path`, points the two logs at their files,
// writes the start-up and configuration lines, and applies the settings
// process-wide (page-cache flush mode, cache size and CRC mode; record and
// SQL-row read-ahead caps). A file that cannot be read is logged to the error
// log once the logs are set up, and the defaults hold. Raises only for an
// unusable database root (std::runtime_error or a file-system error), after
// logging "Database root directory is invalid!".
ServerSettings ReadServerConfiguration(const std::string& path, orv::Clogger& mainLog,
                                       orv::Clogger& errorLog);

} // namespace orvs
