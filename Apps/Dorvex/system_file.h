// The online-id record of a company's system file QZLD001.VQD, which the suite
// writes into each company folder: 16 bytes at offset 9660, the online id as 8
// bytes of decimal text, then the company's 8-byte credential. The rest of the
// file belongs to the suite and is never read.
//
// The online ids at start-up and the update check both read the record here.
#pragma once

#include "platform/winerror.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kSystemFileName[] = "QZLD001.VQD";
inline constexpr std::uint64_t kOnlineIdRecordOffset = 9660;
inline constexpr std::size_t kOnlineIdFieldSize = 8;
inline constexpr std::size_t kCredentialSize = 8;
inline constexpr std::size_t kOnlineIdRecordSize = kOnlineIdFieldSize + kCredentialSize;
// The pause between two attempts to open a system file that cannot be opened
// for a reason other than its absence.
inline constexpr std::uint32_t kSystemFileRetryMs = 1000;

struct OnlineIdRecord {
    // The online id; 0 or below: the company has none.
    int online_id = 0;
    // The credential, the 8 bytes exactly as they stand.
    std::string credential;
};

// The online id of an id field: its 8 bytes read as a decimal number
// (read_decimal over these bytes only, so the credential never joins it).
int parse_online_id(std::string_view field);

// The outcome of reading the record: which step failed, with its Windows error
// number, or the record.
struct SystemFileRead {
    enum Step { kDone, kOpen, kSeek, kRead };
    Step failed = kDone;
    platform::WinError error = 0;
    OnlineIdRecord record;

    bool ok() const { return failed == kDone; }
    // True when the open failed because the file or its folder does not exist.
    bool missing() const;
    // The failed step as the messages name it: "open", "seek" or "read".
    const char* step_name() const;
};

// Reads the online-id record of the system file at path (Windows form; turned
// into the Linux path with platform::native_path). The file is opened for
// reading only if it exists, sharing read and write with other openers. An
// open that fails for a reason other than a missing file or folder (2, 3) is
// tried again after kSystemFileRetryMs (platform::sleep_ms, which tests
// replace), up to open_attempts attempts in all. A read that returns fewer
// than 16 bytes is a read failure with error 38 (end of file).
SystemFileRead read_online_id_record(const std::string& path, int open_attempts);
