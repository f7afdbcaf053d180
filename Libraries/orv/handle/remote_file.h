// Record files that a database manager server holds, as handles reach them
// for names of kind 1. Each program's flavour of the library supplies these
// two functions: the client's serves such files, the server's (which never
// makes such names) answers 99.
#pragma once

#include "orv/file/file_handle.h"
#include "orv/file/idxfile.h"
#include "orv/format/file_definition.h"
#include "orv/name/filename.h"
#include "orv/os/status.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orv {

// Opens (with a definition: creates and opens) the file `name` on its server
// for `handle` and attaches the handle. On failure `errorText` receives the
// server's text, when there is one.
Status OpenRemoteFile(Cfilehandle* handle, std::unique_ptr<Cfilename> name, std::uint8_t openMode,
                      const FileDefinition* definition, std::string* errorText, Cidxfile** file);
// Creates the file `name` on its server without opening it.
Status CreateRemoteFile(const Cfilename& name, const FileDefinition& definition,
                        std::string* errorText);

} // namespace orv
