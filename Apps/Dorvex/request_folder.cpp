#include "request_folder.h"

#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_pool.h"
#include "event_log.h"
#include "folder_file.h"

#include "platform/file.h"
#include "platform/file_operations.h"
#include "platform/folder_listing.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char kMarkerName[] = "SHUTDOWN";
constexpr char kSource[] = "LOCAL";
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

// The name of the reply ("RPX") or of a refused request ("UNP") to a request
// file: its path without the last three characters, then the ending.
std::string request_sibling_path(const std::string& request_path, const char* ending) {
    const std::size_t keep = request_path.size() >= 3 ? request_path.size() - 3 : 0;
    return request_path.substr(0, keep) + ending;
}

void file_in_use(RequestFolderPass& pass) {
    pass.wait_ms = std::min(pass.wait_ms, kFileInUseWaitMs);
}

// Looks for the marker and follows it. Returns with g_shutdown_mode telling
// whether files may be processed.
void check_marker(const WatchedFolder& requests, RequestFolderPass& pass) {
    const DaemonHooks& hooks = g_daemon_hooks;
    const bool first_look = !pass.marker_checked;
    pass.marker_checked = true;
    std::vector<platform::FolderEntry> found;
    if (platform::find_files(requests.folder, kMarkerName, found) != 0) {
        if (g_shutdown_mode)
            log_message_id(kEventInformation, kEventIdModeLeft,
                           "Leaving SHUTDOWN mode. Processing of requests has been resumed");
        if (hooks.maintain_daemon_pool)
            hooks.maintain_daemon_pool();
        return;
    }
    const platform::FolderEntry& marker = found.front();
    if (first_look && !marker.read_only) {
        // Left over from an earlier run.
        log_message_id(kEventInformation, kEventIdModeLeft,
                       "Leaving SHUTDOWN mode. Processing of requests has been resumed");
        const std::string path = requests.folder + marker.name;
        if (const platform::WinError err = platform::delete_file(path))
            log_error("Could not delete request file %s with error %d", path.c_str(),
                      static_cast<int>(err));
        return;
    }
    if (!g_shutdown_mode)
        log_message(kEventWarning,
                    "Entering SHUTDOWN mode. Processing of requests has been disabled");
    if (hooks.stop_all_daemon_processes)
        hooks.stop_all_daemon_processes();
}

// Writes the reply whole, replacing an earlier one.
void write_response(const std::string& path, const std::string& response) {
    log_folder_file_failure(write_folder_file(path, response, true), "response", path);
}

void serve_request(const std::string& path, const std::string& text) {
    std::string response;
    const int status =
        CDaemonCore().process_daemon_request(text.c_str(), response, g_default_company, kSource);
    if (status >= 200 && status <= 299) {
        if (const platform::WinError err = platform::delete_file(path))
            log_error("Could not delete request file %s with error %d", path.c_str(),
                      static_cast<int>(err));
    } else if (status >= 400 && status <= 499) {
        // Never over an earlier refused request of the same name: the file then
        // stays and is tried again.
        if (const platform::WinError err =
                platform::move_file(path, request_sibling_path(path, "UNP")))
            log_error("Could not rename request file %s with error %d", path.c_str(),
                      static_cast<int>(err));
    }
    if (status != 204 && !response.empty())
        write_response(request_sibling_path(path, "RPX"), response);
}

// One file of a watched folder: read it when its writer is done, then serve it
// as a request or hand it to the mail sender.
void process_file(const WatchedFolder& watched, const platform::FolderEntry& entry,
                  RequestFolderPass& pass) {
    // Only regular files, and no name that is a link: a link could lead the
    // daemon to read, delete or rename a file elsewhere.
    if (entry.is_folder || entry.size >= k4GiB || !entry.is_file || entry.is_link)
        return;
    if (entry.size == 0) {
        file_in_use(pass); // still being written
        return;
    }
    const std::string path = watched.folder + entry.name;
    platform::File file;
    platform::WinError err =
        file.Open(path, platform::AccessRead | platform::AccessWrite, platform::ShareDelete,
                  platform::Disposition::OpenExisting, platform::FlagPlainFileOnly);
    // A writer that does not share the file, or one that shares nothing with
    // us but still has it open: not done yet.
    if (err == platform::winerr::SharingViolation ||
        (!err && file.ProbeOtherOpeners() == platform::winerr::SharingViolation)) {
        file_in_use(pass);
        return;
    }
    if (err) {
        log_error("Could not open request file %s with error %d", path.c_str(),
                  static_cast<int>(err));
        return;
    }
    std::uint64_t size = 0;
    file.Size(size);
    if (size == 0) {
        file_in_use(pass);
        return;
    }
    std::string text;
    try {
        if (size > kMaxRequestFileSize)
            throw std::bad_alloc();
        text.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        log_error("Could not allocate %llu bytes to receive request file %s",
                  static_cast<unsigned long long>(size), path.c_str());
        return;
    }
    std::size_t done = 0;
    if ((err = file.ReadAt(text.data(), text.size(), 0, done))) {
        log_error("Could not read request file %s with error %d", path.c_str(),
                  static_cast<int>(err));
        return;
    }
    text.resize(done);
    if (watched.mail) {
        if (g_daemon_hooks.send_mail_file)
            g_daemon_hooks.send_mail_file(entry.name, entry.last_write_time, text.c_str());
        return;
    }
    // The file stays open while it is served: deleted or renamed meanwhile.
    serve_request(path, text);
}

} // namespace

void scan_request_folder(RequestFolderPass& pass) {
    if (pass.folders.empty())
        return;
    check_marker(pass.folders.front(), pass);
    if (g_shutdown_mode)
        return;
    pass.first_pass = false;
    for (const WatchedFolder& watched : pass.folders) {
        std::vector<platform::FolderEntry> entries;
        if (platform::find_files(watched.folder, watched.pattern, entries) != 0)
            continue;
        for (const platform::FolderEntry& entry : entries)
            process_file(watched, entry, pass);
    }
}
