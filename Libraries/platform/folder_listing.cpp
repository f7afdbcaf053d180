/*
 * Makes one pass over the folder with readdir, keeps the names the wildcard accepts and asks the
 * file system about them one by one, first about the entry itself and then, for a link, about what
 * it leads to.
 */
#include "platform/folder_listing.h"

#include "platform/timing.h"
#include "platform/wildcard.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace platform {

WinError find_files(const std::string& folder, std::string_view pattern,
                    std::vector<FolderEntry>& entries) {
    entries.clear();
    const std::string base = folder.empty() ? std::string(".") : folder;
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr)
        return errno == ENOENT ? winerr::PathNotFound : FromErrno(errno);
    // Both "logs" and "logs/" give "logs/a.txt", and "/" does not become "//".
    const std::string prefix = base.back() == '/' ? base : base + '/';
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == ".." || !wildcard_match(pattern, name))
            continue;
        const std::string path = prefix + d->d_name;
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0)
            continue; // gone meanwhile
        FolderEntry entry;
        entry.name = d->d_name;
        entry.is_link = S_ISLNK(own.st_mode);
        struct stat st = own;
        // A failed stat must not leave its leavings in st, so the link's own data is put back.
        // That st is still a link afterwards is what marks a link that points nowhere.
        if (entry.is_link && ::stat(path.c_str(), &st) != 0)
            st = own;
        const bool points_nowhere = entry.is_link && S_ISLNK(st.st_mode);
        entry.is_folder = !points_nowhere && S_ISDIR(st.st_mode);
        entry.is_file = !points_nowhere && S_ISREG(st.st_mode);
        entry.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        entry.size = entry.is_file ? static_cast<std::uint64_t>(st.st_size) : 0;
        entry.last_write_time = file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries.empty() ? winerr::FileNotFound : winerr::Success;
}

} // namespace platform
