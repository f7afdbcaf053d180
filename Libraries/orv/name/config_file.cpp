/*
 * Finds the configuration file and remembers its path for the process. FindConfigFile asks the
 * four place functions in turn, each giving a candidate or nothing, and keeps the first whose
 * entry exists. One mutex guards the remembered path and the program-path hook, and ConfigPath
 * returns an empty text until a search has succeeded.
 */
#include "orv/name/config_file.h"

#include "platform/path.h"
#include "platform/sysinfo.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace orv {
namespace {

// Buffers of the lookup hold 260 characters and the terminator.
constexpr std::size_t kBufferSize = kMaxConfigPath + 1;

std::mutex g_mutex;
std::string g_configPath;
std::function<std::optional<std::string>()> g_programPathHook;

bool EntryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> ProgramPath() {
    std::function<std::optional<std::string>()> hook;
    {
        // Only the copy is made under the lock; the hook runs after its release and may itself
        // call functions that take the mutex.
        std::lock_guard lock(g_mutex);
        hook = g_programPathHook;
    }
    return hook ? hook() : platform::program_path();
}

std::optional<std::string> FromEnvironment() {
    const char* value = std::getenv("ORV_CONFIG");
    // 260 characters pass and 261 do not; a refused value just moves the search to the next place.
    if (value == nullptr || std::strlen(value) >= kBufferSize)
        return std::nullopt;
    return platform::full_path(value, kBufferSize);
}

std::optional<std::string> BesideProgram() {
    const std::optional<std::string> program = ProgramPath();
    if (!program)
        return std::nullopt;
    const std::size_t slash = program->rfind('/');
    // For "/opt/app/prog" the last slash is at 8, so 9 characters are kept: "/opt/app/orv.ini".
    const std::size_t folder = slash == std::string::npos ? 0 : slash + 1;
    if (folder + std::strlen(kConfigFileName) >= kBufferSize)
        return std::nullopt;
    return program->substr(0, folder) + kConfigFileName;
}

std::optional<std::string> InSystemFolder() {
    std::string path = platform::windows_directory();
    if (path.empty() || path.back() != '/')
        path += '/';
    path += kConfigFileName;
    if (path.size() >= kBufferSize)
        return std::nullopt;
    return platform::full_path(path, kBufferSize);
}

std::optional<std::string> InCurrentFolder() {
    return platform::full_path(std::string("./") + kConfigFileName, kBufferSize);
}

} // namespace

std::size_t FindConfigFile() {
    std::optional<std::string> found;
    for (auto place : {FromEnvironment, BesideProgram, InSystemFolder, InCurrentFolder}) {
        std::optional<std::string> candidate = place();
        if (candidate && EntryExists(*candidate)) {
            found = std::move(candidate);
            break;
        }
    }
    // Locked only after the search, because BesideProgram takes this non-recursive mutex through
    // ProgramPath.
    std::lock_guard lock(g_mutex);
    if (!found) {
        g_configPath.clear();
        return 0;
    }
    if (found->size() > kMaxConfigPath)
        found->resize(kMaxConfigPath);
    ::setenv("ORV_CONFIG", found->c_str(), 1);
    g_configPath = *found;
    return g_configPath.size();
}

std::string ConfigPath() {
    std::lock_guard lock(g_mutex);
    return g_configPath;
}

void SetProgramPathHook(std::function<std::optional<std::string>()> hook) {
    std::lock_guard lock(g_mutex);
    g_programPathHook = std::move(hook);
}

} // namespace orv
