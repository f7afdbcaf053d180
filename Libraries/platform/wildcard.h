// File-name patterns with the Windows wildcards, as a folder search matches
// them.
#pragma once

#include <string_view>

namespace platform {

// Whether `name` matches `pattern`: '*' stands for any run of characters (none
// included), '?' for exactly one, every other character for itself with ASCII
// letters compared ignoring case ("*.RQX" matches "a.rqx"). As in a Windows
// folder search, a pattern that ends in ".*" also matches a name without any
// '.' ("report.*" and "*.*" match "report").
bool wildcard_match(std::string_view pattern, std::string_view name);

} // namespace platform
