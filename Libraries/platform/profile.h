// INI ("profile") files read and written the way the Windows profile functions
// do it, for the settings files of the servers.
//
// Reading:
// - a section starts at a line "[name]"; section names and key names compare
//   ignoring case (ASCII) and are trimmed of blanks and tabs;
// - a key line is "key=value"; the key is the text before the first '=', the
//   value the text after it, both trimmed; when the value starts and ends with
//   the same quote character (' or "), that one pair is removed;
// - lines whose first non-blank character is ';' are comments; lines without
//   '=' and key lines before the first section are ignored; a CR before the
//   line feed is dropped;
// - when a section name appears more than once, only its first occurrence is
//   searched, and within it the first line of the key counts;
// - a missing file, section or key gives the default.
// Writing replaces or adds one key line and keeps every other line as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Copies the value of [section] key, or the default (a null default reads as an
// empty text, and the default's trailing blanks are dropped), into buffer, cut to
// size - 1 characters and always terminated when size > 0. Returns the number of
// characters copied, without the terminator.
std::uint32_t GetProfileString(const char* section, const char* key, const char* default_value,
                               char* buffer, std::uint32_t size, const std::string& file);

// The same value as a string, cut as a buffer of `size` characters (terminator
// included) would cut it.
std::string ProfileString(const char* section, const char* key, const char* default_value,
                          std::uint32_t size, const std::string& file);

// The value of [section] key read as a 32-bit integer: an optional '+' or '-', then
// "0x" or "0X" and hexadecimal digits, or decimal digits; reading stops at the first
// character that is not a digit ("12abc" gives 12, "abc" gives 0) and wraps modulo
// 2^32 like the 32-bit result of the Windows function. A missing key or an empty
// value gives the default.
std::int32_t GetProfileInt(const char* section, const char* key, std::int32_t default_value,
                           const std::string& file);

// The integer conversion above on a text (exposed for its own tests).
std::int32_t ProfileTextToInt(const std::string& text);

// Sets [section] key to value. An existing key line (first occurrence in the first
// matching section) is replaced; otherwise the line is added at the end of the
// section, or a new section is added at the end of the file (created when missing).
// A null value removes the key line; a null key removes the first matching section
// with all its lines. Every other line is kept byte for byte; new lines use the
// file's line ending (CR LF for a new file). The file is replaced atomically.
// Returns false, with errno set, when the file cannot be read or written.
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const std::string& file);

} // namespace platform
