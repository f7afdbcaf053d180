// Lexical path functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The full path of `text`: a relative path is taken from the current folder,
// repeated separators and "." components are dropped and ".." removes the
// component before it (never above the root). Nothing on disk is consulted
// beyond the current folder. Like a caller's buffer of `limit` characters
// that also holds the terminator, the result must be shorter than `limit`;
// nullopt when it is not, when `text` is empty or the current folder is unknown.
std::optional<std::string> full_path(const std::string& text, std::size_t limit);

// The folder part of `path`: "." for a bare name, "/" for a name in the root.
std::string folder_of(const std::string& path);

} // namespace platform
