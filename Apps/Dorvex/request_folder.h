// The scan of the request folder, once per pass of the request-folder loop
// that was not woken by the wake event alone (installed as the
// scan_request_folder hook).
//
// The request folder is a drop box that others write into: a request is
// another program's file "NAME.RQX" (any case), at most 16 MiB, read only once
// its writer is done (it is not empty and nobody else has it open) and only
// when it is a regular file whose name is no symbolic link. Each request goes
// through process_daemon_request with the default company and the source
// "LOCAL"; its outcome decides the file's fate:
//   200-299  the request file is deleted
//   400-499  it is renamed to NAME.UNP (never over an existing one)
//   others   it stays, to be tried again on a later pass
// and a reply text (unless the status is 204) is written to NAME.RPX: first
// under a name that no pattern of the folder matches, then moved over
// NAME.RPX in one step, so that no reader sees half a reply and no link
// planted as NAME.RPX is followed.
//
// The file SHUTDOWN in the request folder holds the daemon in SHUTDOWN mode:
// no request or mail file is processed and the runtime processes are stopped
// while it is there. A marker found at the process's first look that is not
// read-only is taken as left over from an earlier run and deleted.
#pragma once

#include "daemon_hooks.h"

#include <cstdint>

// The largest request file read, in bytes.
inline constexpr std::uint64_t kMaxRequestFileSize = 16777216;
// The wait before the next pass while a file is still being written.
inline constexpr std::uint32_t kFileInUseWaitMs = 100;

// The marker, then (unless in SHUTDOWN mode) the files of every watched
// folder, in the order the folder lists them.
void scan_request_folder(RequestFolderPass& pass);
