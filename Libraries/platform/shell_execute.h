// Shell execution: a file, folder or URL opened (or printed) with the program
// associated with it, or a program started with parameters, without waiting
// for it.
//
// Associations live in INI files read with the profile functions
// (platform/profile.h), one section per kind of target and one key per verb:
//
//   [.txt]              ; files by extension, with its dot
//   open=/usr/bin/editor --new %1
//   print=lp %1
//   [http]              ; URLs by scheme, without the colon
//   open=/usr/bin/browser %1
//   [folder]            ; folders
//   open=/usr/bin/files %1
//
// - Section and key names compare ignoring case. The verb is the key: "open"
//   for the default verb, "print", or any other name a caller passes.
// - A command is a Windows command line (platform/command_line.h): it is split
//   into the program and its arguments first; then in every argument %1
//   becomes the file and %% a single %, and an argument that is exactly %*
//   becomes the parameters, split the same way (nothing when there are none).
//   Because %1 is replaced after splitting, the file is always exactly one
//   argument whatever characters it holds, so it needs no quotes. A command
//   without %1 gets the file as its last argument; one without %* gets no
//   parameters.
// - The profile functions drop one pair of quotes around a whole value, so a
//   command that begins and ends with a double quote must be wrapped in a pair
//   of single quotes: open='"/opt/my tools/view" %1'.
// - The program is a path, or a name looked up in PATH.
// - Files searched, in this order; the first that has a command for the
//   section and verb wins: the file named by QZLAUNCH_ASSOC, then
//   $HOME/.config/merovane/associations.ini, then
//   $MEROVANE_WINDIR/associations.ini (default /etc/merovane).
// - Without a command in any file: "open" runs "xdg-open %1" and "print" runs
//   "lp %1" when that program is found in PATH.
//
// What is started:
// - the open verb (or none) without a class, on a regular file with execute
//   permission: that program itself, with the parameters as its arguments;
// - otherwise the associated command of the class (with MaskClassName), else
//   of [folder] for a folder, of the scheme for a URL, of the extension (the
//   text from the last '.' of the last path component) for a file.
//
// Checks before anything starts:
// - a URL (a scheme of two or more letters, digits, '+', '-' or '.', starting
//   with a letter, and a ':') is not checked; for anything else the text
//   before a first "::" (a part inside a file, as in book.xls::Sheet1) must
//   exist: 2 when it does not, 3 when its folder does not exist either;
// - a directory must be an existing folder: 3 otherwise.
//
// The program is started with posix_spawn, never through a shell: arguments
// as a vector, a session of its own, standard input, output and error on
// /dev/null, the environment inherited, SIGPIPE at its default and no signal
// blocked, and the working folder `directory` (ours when empty). A background
// thread waits for it so that it never stays a zombie. Success means that the
// program was started; what it does then is its own business.
//
// Result codes (platform/winerror.h, namespace shellerr): 0 started; 2 file
// not found; 3 path not found; 27 the association's program cannot be found
// (or its command is empty); 31 no association for the target and verb;
// 5, 8, 11 and other numbers when the program exists but cannot be started.
// Without MaskNoUi a failure is also shown in a message box titled with the
// file. Paths are Linux paths: callers turn Windows forms into Linux ones
// first (platform/native_path.h). A relative file is taken from our current
// folder and handed to an associated program as a full path (so it neither
// depends on the working folder nor reads as an option); an empty file is not
// found (2).
#pragma once

#include "platform/winerror.h"

#include <string>
#include <vector>

namespace platform {

// Mask bits.
inline constexpr unsigned MaskClassName = 0x1;        // use class_name
inline constexpr unsigned MaskConnectNetDrive = 0x80; // kept; drives are folders here
inline constexpr unsigned MaskFlagDdeWait = 0x100;    // kept; nothing to wait for
inline constexpr unsigned MaskFlagNoUi = 0x400;       // no message box on failure

// Show states; kept, a Linux program has none.
inline constexpr int ShowNormal = 1;

struct ShellExecuteInfo {
    unsigned mask = 0;
    std::string verb;       // empty: the default verb, "open"
    std::string file;       // file, folder, program or URL
    std::string parameters; // one Windows command line; empty for none
    std::string directory;  // working folder; empty: ours
    int show = ShowNormal;
    std::string class_name; // with MaskClassName: the section to use (".txt")
};

// Starts what `info` asks for, as described above.
WinError ShellExecute(const ShellExecuteInfo& info);

// The association files searched, in order (those that may exist).
std::vector<std::string> association_files();

} // namespace platform
