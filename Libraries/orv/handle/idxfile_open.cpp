// Opening a record file by name. The name decides which implementation
// serves the file, so the dispatch lives with the handles, above both the
// local file and the file names; remote files are reached through the
// program's flavour of the library.
#include "orv/file/idxfile.h"

#include "orv/file/xfile.h"
#include "orv/handle/remote_file.h"
#include "orv/name/filename.h"

namespace orv {

Status Cidxfile::OpenByName(Cfilehandle* handle, const std::string& name, std::uint8_t openMode,
                            const FileDefinition* definition, std::string* errorText,
                            Cidxfile** file) {
    *file = nullptr;
    std::unique_ptr<Cfilename> resolved = Cfilename::Create(name);
    if (!resolved)
        return status::BadFileName;
    switch (resolved->Kind()) {
    case kLocalNameKind: {
        resolved.reset();
        Cxfile* local = nullptr;
        const Status s = Cxfile::OpenLocal(handle, name, openMode, errorText, definition, &local);
        if (s == status::Ok)
            *file = local;
        return s;
    }
    case kTcpNameKind:
        return OpenRemoteFile(handle, std::move(resolved), openMode, definition, errorText, file);
    default:
        return status::NoConnection;
    }
}

} // namespace orv
