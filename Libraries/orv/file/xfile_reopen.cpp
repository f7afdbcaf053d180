// Reopening every open record file of the process with a new process open
// mode (the server's switch between exclusive and shared opening).
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/header_page.h"
#include "orv/page/settings.h"

#include <algorithm>
#include <new>
#include <vector>

namespace orv {

Status Cxfilemgr::ReopenAllFiles(int mode) {
    // The files are taken from the registry under its lock and held there
    // (their use count raised, so none goes away); each is then reopened
    // under its own lock alone. A file whose lock is held for long (an open
    // that retries a file another process holds) keeps this pass waiting, but
    // never the other threads' opens of other files, which need the registry.
    std::vector<Cxfile*> held;
    {
        std::lock_guard<std::mutex> list(lock_);
        try {
            held.reserve(files_.size());
        } catch (const std::bad_alloc&) {
            return status::OutOfMemory;
        }
        for (Cxfile* f : files_) {
            ++f->useCount_;
            held.push_back(f);
        }
    }
    Status first = status::Ok;
    for (Cxfile* f : held) {
        std::lock_guard<Crwlock> own(f->FileLock());
        if (!f->IsOpen())
            continue;
        const int previous = f->OpenMode();
        Status s = f->CPageFile::Open(mode);
        if (s != status::Ok) {
            // Back to the mode it had: other users of the file keep a working file.
            f->CPageFile::Open(previous);
        }
        if (f->IsOpen() && !f->Recovery() && (f->Flags() & format::kFileCrc))
            f->SetCrcMode(std::max(1, CrcModeSetting()));
        if (s != status::Ok && first == status::Ok)
            first = s;
    }
    for (Cxfile* f : held)
        Release(f);
    return first;
}

} // namespace orv
