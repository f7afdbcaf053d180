/*
 * Creates a temporary file that must not exist yet, writes the data, closes it and moves it to the
 * final name, and reports the step that failed. After a failed write or move the temporary file is
 * deleted, so that a later call can start afresh.
 */
#include "folder_file.h"

#include "event_log.h"

#include "platform/file.h"
#include "platform/file_operations.h"

namespace {

// Appended to the file's name while it is written.
constexpr char kPartSuffix[] = ".part";

} // namespace

FolderFileResult write_folder_file(const std::string& path, std::string_view data, bool replace) {
    const std::string part = path + kPartSuffix;
    platform::File file;
    auto create = [&] {
        return file.Open(part, platform::AccessWrite, 0, platform::Disposition::CreateNew,
                         platform::FlagPlainFileOnly);
    };
    platform::WinError err = create();
    if (err == platform::winerr::FileExists) {
        // Left by an interrupted write, or planted: never written through.
        platform::delete_file(part);
        // Tried once more only: if the name is taken again, the call fails at the Create step.
        err = create();
    }
    if (err)
        return {FolderFileStep::Create, err};
    std::size_t done = 0;
    err = file.WriteAt(data.data(), data.size(), 0, done);
    file.Close();
    if (err || done != data.size()) {
        platform::delete_file(part);
        // A short write without an error code is reported as a full disk: 4096 of 10000 bytes
        // written gives DiskFull.
        return {FolderFileStep::Write, err ? err : platform::winerr::DiskFull};
    }
    const platform::WinError moved =
        replace ? platform::move_file_replacing(part, path) : platform::move_file(part, path);
    if (moved) {
        platform::delete_file(part);
        return {FolderFileStep::Move, moved};
    }
    return {};
}

void log_folder_file_failure(const FolderFileResult& result, const char* kind,
                             const std::string& shown) {
    if (result.step == FolderFileStep::Create || result.step == FolderFileStep::Move)
        log_error("Could not create %s file %s with error %d", kind, shown.c_str(),
                  static_cast<int>(result.error));
    else if (result.step == FolderFileStep::Write)
        log_error("Could not write %s file %s with error %d", kind, shown.c_str(),
                  static_cast<int>(result.error));
}
