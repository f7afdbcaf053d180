/*
 * Holds the process-wide values behind accessor functions: one mutex guards the path resolver and
 * the root folder, while the two read-ahead caps are independent atomics.
 */
#include "server_state.h"

#include <atomic>
#include <mutex>

namespace orvs {
namespace {

std::mutex checkLock;
PathResolver pathResolver;
std::shared_ptr<const platform::RootFolder> rootFolder;
std::atomic<std::uint32_t> recordCap{kDefaultReadAheadBytes};
std::atomic<std::uint32_t> sqlCap{kDefaultReadAheadBytes};

} // namespace

// The log is built on the first call, so static objects of other source files can use it whatever
// their initialisation order.
orv::Clogger& MainLog() {
    static orv::Clogger log;
    return log;
}

orv::Clogger& ErrorLog() {
    static orv::Clogger log;
    return log;
}

void SetPathResolver(PathResolver resolver) {
    std::lock_guard<std::mutex> guard(checkLock);
    pathResolver = std::move(resolver);
}

std::string ResolveClientPath(const char* path) {
    PathResolver resolver;
    {
        std::lock_guard<std::mutex> guard(checkLock);
        // The copy lets the resolver run outside the lock: a slow check holds up no other session,
        // and SetPathResolver can replace the original during the call.
        resolver = pathResolver;
    }
    if (resolver)
        return resolver(path);
    return path != nullptr ? std::string(path) : std::string();
}

void SetDatabaseRootFolder(std::shared_ptr<const platform::RootFolder> folder) {
    std::lock_guard<std::mutex> guard(checkLock);
    rootFolder = std::move(folder);
}

std::shared_ptr<const platform::RootFolder> DatabaseRootFolder() {
    std::lock_guard<std::mutex> guard(checkLock);
    return rootFolder;
}

std::uint32_t RecordReadAheadCap() { return recordCap.load(); }
void SetRecordReadAheadCap(std::uint32_t bytes) { recordCap.store(bytes); }
std::uint32_t SqlReadAheadCap() { return sqlCap.load(); }
void SetSqlReadAheadCap(std::uint32_t bytes) { sqlCap.store(bytes); }

} // namespace orvs
