// A folder held open so that files below it can be opened and created with
// the system refusing every step out of it.
//
// A path that is checked first and opened afterwards is walked twice: a folder
// on it that is swapped for a symbolic link in between leads the open
// somewhere the check never saw. Opening relative to a descriptor of the
// folder, with the kernel confining the walk, makes the check and the open one
// step: ".." above the folder, an absolute symbolic link and a link whose
// target leads out all fail, whenever they appear. Symbolic links that stay
// below the folder are followed.
#pragma once

#include "platform/winerror.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

class RootFolder {
public:
    RootFolder() = default;
    ~RootFolder();
    RootFolder(const RootFolder&) = delete;
    RootFolder& operator=(const RootFolder&) = delete;

    // Opens the folder `path`, which should be absolute and canonical (its
    // text is what Below compares with). 3 when it is missing or not a folder.
    WinError Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    const std::string& Path() const { return path_; }

    // The part of the absolute path `path` below the folder, compared name by
    // name and exactly: "" for the folder itself, "sub/x.dat" for a file in
    // sub/. nullopt for a path that is not the folder or below it. `path` is
    // taken as written; ".." and "." are left for the confined open to judge.
    std::optional<std::string> Below(const std::string& path) const;

private:
    int fd_ = -1;
    std::string path_;
};

// openat(2) of `relative` below the folder `base`, with no step of the walk
// allowed out of it: ".." above `base`, absolute symbolic links and links
// that lead out fail with EXDEV; the "magic" links of /proc with ELOOP; a
// loop of links with ELOOP. An empty `relative` names `base` itself. Uses
// openat2 (RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS) where the kernel has it,
// else open_beneath_walk. Returns the descriptor, or -1 with errno set.
int open_beneath(int base, const std::string& relative, int flags, mode_t mode);

// The same confinement without openat2: the path is walked one name at a
// time, each folder opened with O_NOFOLLOW from the one before, each symbolic
// link read where it lies and its target walked in its place. The final name
// is opened with O_NOFOLLOW too, so a link put there meanwhile is met as a
// link and walked, never followed blindly.
int open_beneath_walk(int base, const std::string& relative, int flags, mode_t mode);

} // namespace platform
