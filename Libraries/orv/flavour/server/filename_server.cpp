// The server program's file names: every path names a file of this process,
// kept exactly as given.
#include "orv/name/filename.h"

#include <new>

namespace orv {

std::unique_ptr<Cfilename> Cfilename::Create(const std::string& path) {
    try {
        return std::make_unique<Cfilename>(std::make_unique<Clocalname>(), path);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace orv
