#pragma once

// The database root of the server: the one folder below which clients may
// open and create record files and SQL databases.
//
// Clients send paths in the Windows form ("D:\Data\Sales.dat") or as Linux
// paths. A client path is turned into a Linux path (platform::native_path with
// the drive table of orv.ini), then into its canonical form: "." and ".."
// resolved, every symbolic link followed (components that do not exist yet,
// such as a file about to be created, are taken as written). The path is
// allowed when that canonical form is the root or lies below it, compared
// exactly (Linux names are case-sensitive).
//
// The check alone cannot hold: a folder on the path may be swapped for a
// symbolic link after it and before the open. So the root folder is held
// open, and the session's handles open and create that canonical path below
// it with the kernel refusing every way out (Folder(), platform/root_folder.h):
// whatever the folders look like at the moment of the open, nothing outside
// the root is opened or created. Symbolic links that stay inside the root are
// followed, by the check and by the open alike.
//
// Relative paths, paths that leave the root through ".." or a symbolic link,
// and drive letters that map nowhere are refused with the error-log line
// "Client requested file outside database root: %s" (the path as sent, its
// control bytes escaped).

#include "platform/native_path.h"
#include "platform/root_folder.h"

#include <memory>
#include <optional>
#include <string>

namespace orv {
class Clogger;
}

namespace orvs {

class CDatabaseRoot {
public:
    // No root: every path is allowed (and opened in its Linux form).
    CDatabaseRoot() = default;
    // `root` must already be canonical (see Resolve); the folder is opened
    // here, and a folder that cannot be opened raises std::runtime_error
    // "Unable to locate database root directory".
    CDatabaseRoot(std::string root, platform::DriveTable drives, orv::Clogger* errorLog);

    // The canonical absolute Linux path of the configured root folder `text`
    // (Windows form allowed; relative to the current folder). Raises
    // std::runtime_error "Unable to locate database root directory" when it
    // does not exist (or its drive maps nowhere), and the file-system error of
    // any other failure.
    static std::string Resolve(const std::string& text, const platform::DriveTable& drives);

    bool Configured() const { return !root_.empty(); }
    const std::string& Root() const { return root_; }
    // The root folder, held open, that client files are opened and created
    // below; null without a root.
    const std::shared_ptr<const platform::RootFolder>& Folder() const { return folder_; }
    const platform::DriveTable& Drives() const { return drives_; }

    // The path a session opens for the client path `path`: its canonical
    // Linux form when the client may use it, the empty text when refused (a
    // refusal of a non-empty path is logged). Without a root the Linux form
    // of the path, unchanged otherwise.
    std::string ClientPath(const char* path) const;
    bool IsInside(const char* path) const;

    // The absolute Linux path `absolute` as the system resolves it: "." and
    // ".." applied and every symbolic link followed, the way opening or
    // creating it would walk it; components that do not exist are kept as
    // written. nullopt for a relative path, a link loop or a folder that
    // cannot be read.
    static std::optional<std::string> CanonicalPath(const std::string& absolute);

    // The refusal line "Client requested file outside database root: %s" with
    // the client's path, its control bytes escaped; nothing without a log.
    static void LogRefusal(orv::Clogger* errorLog, const char* path);

private:
    void Refuse(const char* path) const;

    std::string root_;
    std::shared_ptr<const platform::RootFolder> folder_;
    platform::DriveTable drives_;
    orv::Clogger* errorLog_ = nullptr;
};

} // namespace orvs
