// qzlaunch's main routine and its messages.
//
//   qzlaunch [-h] [-p] [-x .ext] {file | URL} ...
//   qzlaunch -e program-or-document [argument ...] [-w folder]
//
// NAME=VALUE arguments in front are put into the environment first. Each file
// is opened (or printed with -p) with its association, or with that of the
// extension given with -x, until one fails; with -e the first argument is
// started with the others as its arguments, in the folder given with -w.
// Exit codes: 0 everything opened, 1 usage shown, 2 opening failed.
// Messages are message boxes captioned "QZLaunch" (platform/message_box.h).
#pragma once

// Revision shown in the usage text as 1.07.
inline constexpr int kLauncherVersion = 107;

// Runs qzlaunch on the program's arguments (argv[argc] is null; the vector
// is changed by the switch parser). Returns the exit code.
int launcher_main(int argc, char** argv);

// Shows the usage text with the version.
void show_usage();

// Formats into 512 characters (longer texts are cut to 511) and shows the
// text in a message box captioned "QZLaunch".
void show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
