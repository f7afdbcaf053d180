#pragma once

// Process-wide state of the server that sessions read: the two logs, the
// database-root check and the read-ahead caps. The server main sets them once
// before any session exists.

#include "orv/log/clogger.h"
#include "platform/root_folder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvs {

orv::Clogger& MainLog();
orv::Clogger& ErrorLog();

// The path a session opens for a client path (FileOpen, FileCreate, DbOpen):
// the checked canonical path when the client may use it, the empty text when
// it is refused (the refusal is logged; the client gets status 11). Without a
// resolver the path is used as sent.
using PathResolver = std::function<std::string(const char* path)>;
void SetPathResolver(PathResolver resolver);
std::string ResolveClientPath(const char* path);

// The database root folder, held open: sessions made from now on open and
// create client files below it, the kernel refusing every way out. Null
// without a database root.
void SetDatabaseRootFolder(std::shared_ptr<const platform::RootFolder> folder);
std::shared_ptr<const platform::RootFolder> DatabaseRootFolder();

// Read-ahead caps in bytes; 0 switches read-ahead off.
inline constexpr std::uint32_t kDefaultReadAheadBytes = 1000u * 1024u;
std::uint32_t RecordReadAheadCap();
void SetRecordReadAheadCap(std::uint32_t bytes);
std::uint32_t SqlReadAheadCap();
void SetSqlReadAheadCap(std::uint32_t bytes);

} // namespace orvs
