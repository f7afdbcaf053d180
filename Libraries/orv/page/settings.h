// Process-wide settings of the record-file library. The server sets them from
// its configuration; until then the library defaults hold.
//
//   CRC mode           0 pages carry flush sequence numbers; 1 CRCs written, never
//                      checked; 2 CRCs checked on every page read from disk; 3 also
//                      on pages taken valid from the cache. Default 0.
//   flush mode         1 forces a file's buffers to disk after an update that asks
//                      for write-through; 0 only writes. Default 1.
//   cache byte limit   bytes of page-buffer data before buffers are reused.
//                      Default 430080.
//   process open mode  0..5: the access and sharing of every file the process
//                      opens or creates (see Cosfile::SetOpenMode). Default 3.
#pragma once

#include <cstddef>

namespace orv {

inline constexpr int kDefaultCrcMode = 0;
inline constexpr int kDefaultFlushMode = 1;
inline constexpr std::size_t kDefaultCacheByteLimit = 430080;
inline constexpr int kDefaultProcessOpenMode = 3;

int CrcModeSetting();
void SetCrcModeSetting(int mode);
int FlushModeSetting();
void SetFlushModeSetting(int mode);
std::size_t CacheByteLimit();
void SetCacheByteLimit(std::size_t bytes);
int ProcessOpenMode();
void SetProcessOpenMode(int mode);

// Puts every setting back to its library default.
void ResetLibrarySettings();

} // namespace orv
