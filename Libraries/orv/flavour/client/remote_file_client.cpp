// The client library serves files of its configured servers through the
// remote record file.
#include "orv/client/rxfile.h"
#include "orv/handle/remote_file.h"

namespace orv {

Status OpenRemoteFile(Cfilehandle* handle, std::unique_ptr<Cfilename> name, std::uint8_t openMode,
                      const FileDefinition* definition, std::string* errorText, Cidxfile** file) {
    Crxfile* remote = nullptr;
    const Status s =
        Crxfile::OpenRemote(handle, std::move(name), openMode, errorText, definition, &remote);
    *file = remote;
    return s;
}

Status CreateRemoteFile(const Cfilename& name, const FileDefinition& definition,
                        std::string* errorText) {
    return Crxfile::CreateRemote(name, definition, errorText);
}

} // namespace orv
