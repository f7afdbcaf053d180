// Windows command lines split into argument vectors.
//
// Programs of the suite hand a program and its parameters over as one Windows
// command-line text; a Linux program wants an argument vector. Both functions
// read the text the way the Windows C runtime builds argv:
// - arguments are separated by runs of blanks and tabs outside double quotes;
// - a double quote starts or ends a quoted part (which may hold blanks and
//   tabs); inside a quoted part, two double quotes give one literal quote;
// - 2n backslashes followed by a double quote give n backslashes and the quote
//   acts as above; 2n+1 backslashes followed by a double quote give n
//   backslashes and a literal quote; backslashes not followed by a quote are
//   literal;
// - "" on its own is an empty argument.
// Line feeds and other characters are ordinary characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A whole command line: the first word is the program, in which quotes only
// group and backslashes are always literal (as the runtime reads argv[0]);
// the rest are arguments.
std::vector<std::string> split_command_line(std::string_view line);

// Parameters only: every word is an argument.
std::vector<std::string> split_arguments(std::string_view text);

} // namespace platform
