// The thing qzlaunch opens: completion of file names given without an
// extension, resolution of names, drive letters and URLs into what the shell
// opens, and the shell call itself with qzlaunch's error codes.
//
// Names arrive in Windows form or as Linux paths: both '\' and '/' separate
// folders, and a drive letter "X:" stands for the folder the drive table maps
// it to (platform/native_path.h; the environment variable MEROVANE_DRIVE_X).
#pragma once

#include <string>

// Error codes of the launcher.
inline constexpr int LaunchOk = 0;
inline constexpr int LaunchNotFound = 1;    // file or path not found
inline constexpr int LaunchNoExtension = 2; // kept for its text; never produced
inline constexpr int LaunchUnknownType = 3; // no usable association
inline constexpr int LaunchFailed = 4;      // anything else

// "No error", "File or path not found", ... and "Invalid error number" for
// codes outside the table.
const char* launch_error_text(int code);

struct launch_target {
    std::string file;       // name, path or URL
    std::string class_name; // association class (".txt"); empty for none
};

// Removes trailing white space (isspace) from `text`.
void trim_right(std::string& text);

// The name with its file name completed: `name` without trailing white space,
// with ".*" added when its last component has no '.', is looked up on disk
// (names compare ignoring case; '*' and '?' are wildcards; "x.*" also matches
// "x") and the first match (in byte order) replaces the last component, the
// folder part kept as written. Empty when nothing matches or when the name
// has no last component to complete.
std::string complete_file_name(const std::string& name);

// Sets the target's file from `name`: a "::" part (book.xls::Sheet1) is kept
// aside and the extension before it becomes the target's class; a path is
// made full (a drive letter through the drive table, unless the drive maps
// nowhere); a URL stays as it is; then the "::" part is added again. Returns 0.
int resolve_target(launch_target& target, const std::string& name);

// Opens the target with the shell (platform/shell_execute.h) using `verb`
// (nullptr for the default), the parameters (a Windows command line) and the
// working folder (a Linux path; both empty for none). Returns LaunchOk, or
// LaunchNotFound (shell codes 2, 3), LaunchUnknownType (27, 31) or LaunchFailed.
int open_target(const launch_target& target, const char* verb, const std::string& parameters,
                const std::string& directory, int show, bool no_ui);

// open_target with the verb "print" / the default verb, no parameters and no
// folder, a normal window and no error dialogs of the shell's own.
int open_for_print(const launch_target& target);
int open_default(const launch_target& target);
