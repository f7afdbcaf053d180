// Reopening every open record file of the process with a new process open
// mode (the server's switch between exclusive and shared opening).
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/header_page.h"
#include "orv/page/settings.h"

#include <algorithm>

namespace orv {

Status Cxfilemgr::ReopenAllFiles(int mode) {
    Status first = status::Ok;
    std::lock_guard<std::mutex> list(lock_);
    for (Cxfile* f : files_) {
        std::lock_guard<std::mutex> own(f->FileLock());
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
    return first;
}

} // namespace orv
