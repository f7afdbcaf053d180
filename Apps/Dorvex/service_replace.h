// The -_ mode: a downloaded program (update_check.h) replaces the installed
// program of the Dorvex service and starts the service again.
//
// The program runs from the download, the installed program's name followed
// by ".tmp". It stops the service, keeps five generations of backups of the
// old program (the program's name followed by ".backup1" to ".backup5", 1
// the newest), copies itself over the installed program and starts the
// service again.
//
// Only a download may replace, and only the service's own program: the
// running file must end in ".tmp", and the name without it must be the
// installed binary of the Dorvex service; otherwise nothing is touched.
//
// A failed copy never leaves the service without a program: the new program
// is copied to a temporary name beside the target (the target's name followed
// by ".new") with the old program's mode, synced and renamed over it; when
// that fails, the newest backup is moved back and the old version started.
//
// Renames and copies that fail for another reason than a missing file (2) are
// tried again after a pause (platform::sleep_ms, which tests replace), up to
// six attempts in all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CNTService;

inline constexpr int kBackupGenerations = 5;
inline constexpr int kReplaceAttempts = 6;
inline constexpr std::uint32_t kReplaceRetryMs = 1000;

// The work of the -_ mode, stopping and starting the service through the
// process's service object. False only when starting the service again
// failed (the process then serves itself); true otherwise, whatever failed
// before.
bool replace_service_executable(CNTService& service);

// The program a download at own_path replaces: own_path without ".tmp" (any
// case) when that is the installed binary of the Dorvex service (the same
// file, under its own name rather than a link's).
std::optional<std::string> update_target(const std::string& own_path);

// The name of the target's backup n.
std::string backup_path(const std::string& target, int n);

// Rotates the backups (backup n - 1 to n for n = 5 down to 2, then the target
// to backup 1) and copies source over target; on a failed copy, backup 1 is
// moved back to the target. Failures are logged. True when the new program is
// in place.
bool install_update(const std::string& source, const std::string& target);
