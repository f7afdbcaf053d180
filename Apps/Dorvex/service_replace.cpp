/*
 * Lets a program running from a downloaded ".tmp" file install itself over the service's
 * registered executable. The target path is derived from the running program's own path and
 * checked against the service configuration before anything is touched. Then the service is
 * stopped, the old program is shifted into numbered backups, the new one is copied in, and the
 * service is started again. File moves and the copy are retried, and a failed copy moves the
 * newest backup back.
 */
#include "service_replace.h"

#include "dorvex.h"
#include "event_log.h"

#include "platform/file.h"
#include "platform/file_operations.h"
#include "platform/service_manager.h"
#include "platform/sysinfo.h"
#include "platform/text_case.h"
#include "platform/timing.h"
#include "platform/winerror.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Matched ignoring case at the end of the running program's path; what precedes it is the path to
// replace.
constexpr char kDownloadSuffix[] = ".tmp";
constexpr std::size_t kDownloadSuffixLength = sizeof kDownloadSuffix - 1;
// Pieces in which the program is copied.
constexpr std::size_t kCopyPiece = 1 << 16;

// Runs a step until it succeeds, fails with a missing file (not retried) or
// has failed kReplaceAttempts times; 0 or the last error.
int with_retries(const std::function<int()>& step) {
    // The wait comes only between attempts: the last failure returns at once. Each retry runs the
    // whole step again, so a step must tolerate its own earlier failure.
    for (int attempt = 1;; ++attempt) {
        const int error = step();
        if (error == 0 || error == static_cast<int>(platform::winerr::FileNotFound) ||
            attempt >= kReplaceAttempts)
            return error;
        platform::sleep_ms(kReplaceRetryMs);
    }
}

// Copies source to the target's temporary name with the given mode, syncs it
// and renames it over the target. 0 or the error; the temporary file does not
// outlive a failure.
int copy_program(const std::string& source, const std::string& target, mode_t mode) {
    platform::File in;
    if (const platform::WinError error = in.Open(source, platform::AccessRead, platform::ShareRead,
                                                 platform::Disposition::OpenExisting))
        return static_cast<int>(error);
    // Placed beside the target, so the final rename stays within one folder and the target's name
    // never shows a half-written program.
    const std::string temporary = target + ".new";
    platform::File out;
    if (const platform::WinError error =
            out.Open(temporary, platform::AccessWrite, 0, platform::Disposition::CreateAlways))
        return static_cast<int>(error);
    platform::WinError error = 0;
    std::string piece(kCopyPiece, '\0');
    for (std::uint64_t offset = 0; error == 0;) {
        std::size_t got = 0;
        // A read of 0 bytes ends the copy: 100000 bytes arrive as 65536, then 34464, then 0.
        error = in.ReadAt(piece.data(), piece.size(), offset, got);
        if (error != 0 || got == 0)
            break;
        std::size_t put = 0;
        // A short write without an error is turned into DiskFull, otherwise a truncated program
        // would be renamed into place.
        error = out.WriteAt(piece.data(), got, offset, put);
        if (error == 0 && put != got)
            error = platform::winerr::DiskFull;
        offset += got;
    }
    // Set on the open file before the flush and rename, so the program already has its mode when
    // it appears under the target name.
    if (error == 0 && ::fchmod(out.Descriptor(), mode) != 0)
        error = platform::FromErrno(errno);
    if (error == 0)
        error = out.Flush();
    out.Close();
    if (error == 0)
        error = platform::move_file_replacing(temporary, target);
    if (error != 0) {
        ::unlink(temporary.c_str());
        return static_cast<int>(error);
    }
    platform::FlushFolderOf(target); // makes the rename durable
    return 0;
}

} // namespace

std::string backup_path(const std::string& target, int n) {
    return target + ".backup" + std::to_string(n);
}

std::optional<std::string> update_target(const std::string& own_path) {
    // The "<=" also rejects a path that is nothing but the suffix, which would leave an empty
    // target.
    if (own_path.size() <= kDownloadSuffixLength ||
        !platform::equals_ignoring_case(
            std::string_view(own_path).substr(own_path.size() - kDownloadSuffixLength),
            kDownloadSuffix))
        return std::nullopt;
    std::string target = own_path.substr(0, own_path.size() - kDownloadSuffixLength);
    platform::ServiceManager manager;
    platform::ServiceConfig config;
    if (manager.QueryConfig(kDorvexServiceName, config) != 0)
        return std::nullopt;
    // The name itself is replaced, so it must be the program's own, not a
    // link to it.
    std::error_code ec;
    // equivalent compares the files themselves, so a differently spelled path to the same program
    // passes; if either path cannot be examined, the answer is no.
    if (std::filesystem::is_symlink(target, ec) ||
        !std::filesystem::equivalent(config.binary_path, target, ec))
        return std::nullopt;
    return target;
}

bool install_update(const std::string& source, const std::string& target) {
    // The new program gets the old one's mode.
    struct stat old_program {};
    // Read before the loop below moves the target away. The mask drops the file type bits, so
    // 0100755 gives 0755, which is also the mode used when there is no old program.
    const mode_t mode =
        ::stat(target.c_str(), &old_program) == 0 ? old_program.st_mode & 07777 : 0755;

    // Runs from the oldest down so that each name is vacated before it is filled: with three
    // generations, backup2 goes to backup3, backup1 to backup2, then the target to backup1. The
    // former oldest is overwritten.
    for (int n = kBackupGenerations; n >= 1; --n) {
        const std::string from = n == 1 ? target : backup_path(target, n - 1);
        const std::string to = backup_path(target, n);
        const int error =
            with_retries([&] { return static_cast<int>(platform::move_file_replacing(from, to)); });
        // A missing generation is normal while fewer backups exist. Any other error stops here,
        // before the target itself has been moved.
        if (error != 0 && error != static_cast<int>(platform::winerr::FileNotFound)) {
            log_error("Update Check: Could not backup %s with error %d", from.c_str(), error);
            return false;
        }
    }

    const int error = with_retries([&] { return copy_program(source, target, mode); });
    if (error == 0)
        return true;
    log_error("Update Check: Could not copy to %s with error %d", target.c_str(), error);
    // The loop's last move put the previous program here, so moving it back refills the target's
    // name.
    const std::string newest = backup_path(target, 1);
    if (const int restore = with_retries(
            [&] { return static_cast<int>(platform::move_file_replacing(newest, target)); }))
        log_error("Update Check: Could not restore %s from %s with error %d", target.c_str(),
                  newest.c_str(), restore);
    else
        log_message(kEventInformation, "Update Check: Restored the previous version from %s",
                    newest.c_str());
    return false;
}

// Returns false only when the service was stopped and could not be started again; the earlier
// failures return true because they leave the files untouched.
bool replace_service_executable(CNTService& service) {
    // Cleared so that a failure that sets no errno is not logged with a stale one.
    errno = 0;
    const std::optional<std::string> own = platform::program_path();
    if (!own) {
        log_error("Update Check: Could not determine temp executable name with error %d",
                  static_cast<int>(platform::FromErrno(errno)));
        return true;
    }
    const std::optional<std::string> target = update_target(*own);
    if (!target) {
        log_error("Update Check: Service Replace option used on invalid exe");
        return true;
    }
    if (!service.End()) {
        log_error("Update Check: Could not stop Dorvex service with error %d",
                  static_cast<int>(CNTService::GetLastError()));
        return true;
    }
    // The result is not needed here: install_update logs its own failures, and the start is
    // attempted either way so that a restored or unmoved old program runs again.
    install_update(*own, *target);
    if (!service.Start()) {
        log_error("Update Check: Could not start Dorvex service with error %d",
                  static_cast<int>(CNTService::GetLastError()));
        return false;
    }
    return true;
}
