// The suite's version as its SQL database records it: the value of the row
// 'version' of the table merovane_setup, up to its first blank.
#pragma once

#include <string>

namespace qzsetup {

// The version text read from the database at `path` (at most 1023
// characters); "" when there is none or the database cannot be opened; ": "
// and the message when the query fails. Starts and releases the library.
std::string ReadMerovaneVersion(const std::string& path);

} // namespace qzsetup
