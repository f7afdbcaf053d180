// The network connection behind a drive letter: the UNC name
// ("\\server\share\...") that a drive letter of a network drive stands for.
//
// Drive letters map through the environment variable MEROVANE_DRIVE_<letter>
// (upper-case letter). A drive is a network drive when that value is itself a
// UNC name, that is when it begins with two separators ('\' or '/'); its
// remote name is the value with every '/' turned into '\'. A drive mapped to a
// folder, or not mapped at all, is a local drive and has no connection.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The remote name of drive `letter` (either case); nullopt for a local or
// unmapped drive and for anything that is not a letter.
std::optional<std::string> drive_connection(char letter);

} // namespace platform
