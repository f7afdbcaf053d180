#include "system_file.h"

#include "daemon_text.h"

#include "platform/file.h"
#include "platform/native_path.h"
#include "platform/timing.h"

int parse_online_id(std::string_view field) {
    return read_decimal(field.substr(0, kOnlineIdFieldSize));
}

bool SystemFileRead::missing() const {
    return failed == kOpen &&
           (error == platform::winerr::FileNotFound || error == platform::winerr::PathNotFound);
}

const char* SystemFileRead::step_name() const {
    switch (failed) {
    case kOpen:
        return "open";
    case kSeek:
        return "seek";
    case kRead:
        return "read";
    case kDone:
        break;
    }
    return "";
}

SystemFileRead read_online_id_record(const std::string& path, int open_attempts) {
    SystemFileRead result;
    platform::File file;
    const std::optional<std::string> native = platform::native_path(path);
    for (int attempt = 1;; ++attempt) {
        // A drive letter that maps nowhere names no existing folder.
        result.error = native ? file.Open(*native, platform::AccessRead,
                                          platform::ShareRead | platform::ShareWrite,
                                          platform::Disposition::OpenExisting)
                              : platform::winerr::PathNotFound;
        if (result.error == 0)
            break;
        result.failed = SystemFileRead::kOpen;
        if (result.missing() || attempt >= open_attempts)
            return result;
        platform::sleep_ms(kSystemFileRetryMs);
    }

    result.failed = SystemFileRead::kSeek;
    result.error = file.CheckPosition(kOnlineIdRecordOffset);
    if (result.error != 0)
        return result;

    result.failed = SystemFileRead::kRead;
    char bytes[kOnlineIdRecordSize];
    std::size_t done = 0;
    result.error = file.ReadAt(bytes, sizeof bytes, kOnlineIdRecordOffset, done);
    if (result.error == 0 && done < sizeof bytes)
        result.error = platform::winerr::HandleEof;
    if (result.error != 0)
        return result;

    result.failed = SystemFileRead::kDone;
    result.record.online_id = parse_online_id(std::string_view(bytes, kOnlineIdFieldSize));
    result.record.credential.assign(bytes + kOnlineIdFieldSize, kCredentialSize);
    return result;
}
