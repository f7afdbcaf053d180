// Arguments joined into a Windows command line.
#pragma once

#include <string>

// Appends `argument` to `command_line` so that a Windows C runtime (or
// platform::split_arguments) reads it back as exactly one argument with
// the same text. An argument that is not empty and holds no blank, tab, line
// feed, vertical tab or double quote is appended unchanged. Any other is put
// in double quotes: each double quote gets a backslash before it and the
// backslashes right before it are doubled; backslashes at the end are doubled
// too, so that they do not escape the closing quote; other backslashes stay
// as they are. An empty argument gives "".
void quote_argument(const std::string& argument, std::string& command_line);
