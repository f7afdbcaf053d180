// Files the daemon writes into the request folder for others to read (replies
// to request files, error files of unique requests, the FATAL marker): each is
// written whole under a temporary name that no pattern of the folder matches,
// then moved to its name in one step, so that no reader sees half a file and
// no link planted under either name is written through.
#pragma once

#include "platform/winerror.h"

#include <string>
#include <string_view>

// Where writing a folder file failed.
enum class FolderFileStep {
    Done,
    Create, // making the temporary file
    Write,  // writing the data
    Move,   // moving it to its name
};

struct FolderFileResult {
    FolderFileStep step = FolderFileStep::Done;
    platform::WinError error = platform::winerr::Success;
};

// Writes `data` as the file `path` (a Linux path). With `replace` an existing
// file of that name is replaced; without it an existing one is left as it is
// and the move answers AlreadyExists (183) at the Move step. A temporary file
// left by an interrupted write is removed, never written through. Callers that
// may write one name from several threads at once serialise those writes.
FolderFileResult write_folder_file(const std::string& path, std::string_view data, bool replace);

// Logs a failed write: "Could not create <kind> file <shown> with error N" when
// the temporary file could not be made or moved to its name, "Could not write
// <kind> file ..." when its data could not be written; nothing on success.
void log_folder_file_failure(const FolderFileResult& result, const char* kind,
                             const std::string& shown);
