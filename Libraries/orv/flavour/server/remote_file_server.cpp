// The server program opens every file itself: a name of a remote file is
// not served.
#include "orv/handle/remote_file.h"

namespace orv {

Status OpenRemoteFile(Cfilehandle*, std::unique_ptr<Cfilename>, std::uint8_t,
                      const FileDefinition*, std::string*, Cidxfile** file) {
    *file = nullptr;
    return status::NoConnection;
}

Status CreateRemoteFile(const Cfilename&, const FileDefinition&, std::string*) {
    return status::NoConnection;
}

} // namespace orv
