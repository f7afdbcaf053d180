// The client library's file names: a path that one of the configured servers
// serves names a file on that server, under its server-side path; any other
// path names a file of this process, kept exactly as given.
#include "orv/name/client_path.h"
#include "orv/name/filename.h"

#include <new>

namespace orv {

std::unique_ptr<Cfilename> Cfilename::Create(const std::string& path) {
    try {
        if (std::optional<ClientPathTarget> target =
                MapClientPath(path, ServerInfoList().Entries()))
            return std::make_unique<Cfilename>(
                std::make_unique<Ctcpname>(std::move(target->host), target->port),
                std::move(target->path));
    } catch (const std::bad_alloc&) {
        // The mapping is abandoned; the path stays local.
    }
    try {
        return std::make_unique<Cfilename>(std::make_unique<Clocalname>(), path);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace orv
