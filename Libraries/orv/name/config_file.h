// Locating the configuration file orv.ini.
//
// Four places are tried in order; the first where an entry of that exact path
// exists (a file or a folder) wins:
//   1. the value of ORV_CONFIG made into a full path;
//   2. "orv.ini" in the running program's folder;
//   3. "orv.ini" in the system folder (platform::windows_directory());
//   4. "orv.ini" in the current folder.
// The winner's full path goes into ORV_CONFIG (so a program started later by
// this one finds the same file) and becomes the configuration path. When no
// place holds the file, the configuration path is empty and ORV_CONFIG keeps
// whatever value it had; callers then read the bare name "orv.ini".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orv {

// Paths, the environment value included, are at most this long.
inline constexpr std::size_t kMaxConfigPath = 260;
inline constexpr const char* kConfigFileName = "orv.ini";

// Returns the length of the configuration path found, 0 when none.
std::size_t FindConfigFile();

// The full path found by the last FindConfigFile, or "" when none was.
std::string ConfigPath();

// Test hook: where the running program lives. An empty function restores the
// real executable's path.
void SetProgramPathHook(std::function<std::optional<std::string>()> hook);

} // namespace orv
