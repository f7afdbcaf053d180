// The process-wide registry of open local record files. Files are shared by
// their exact normalised full path (Linux names are case-sensitive): every
// open of the same path finds the same Cxfile and raises its use count; the
// last release closes and destroys it.
#pragma once

#include "orv/os/status.h"

#include <cstddef>
#include <list>
#include <mutex>
#include <string>

namespace orv {

class Cxfile;

class Cxfilemgr {
public:
    static Cxfilemgr& Instance();
    virtual ~Cxfilemgr();

    // Finds the file of `fullPath` or makes it (not yet open); raises its use
    // count. 101 when memory runs out.
    Status OpenShared(const std::string& fullPath, Cxfile** file);
    // Lowers the use count; at 0 the file leaves the registry, is closed and destroyed.
    void Release(Cxfile* file);
    std::size_t FileCount();
    // Closes the page file of every open record file of the process and opens
    // it again with `mode` (a process open mode), each under its own lock. The
    // registry lock is held only while the files are gathered (and kept from
    // going away), so opens of other files never wait for this pass. A file
    // with CRCs that was not opened for recovery takes the CRC mode of the
    // settings again. A file that cannot be opened with `mode` is opened again
    // with the mode it had, so it stays usable. Answers the first failure, else 0.
    Status ReopenAllFiles(int mode);

private:
    Cxfilemgr() = default;

    std::mutex lock_;
    std::list<Cxfile*> files_;
};

} // namespace orv
