/*
 * Reads the drive's environment variable afresh on each call and returns its value only if it
 * starts like a UNC name.
 */
#include "platform/drive_connection.h"

#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

} // namespace

std::optional<std::string> drive_connection(char letter) {
    if (!std::isalpha(static_cast<unsigned char>(letter)))
        return std::nullopt;
    const std::string name = std::string("MEROVANE_DRIVE_") +
                             static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const char* value = std::getenv(name.c_str());
    // The tests run left to right, so value[1] is read only after value[0] proved to be a
    // separator, not the terminator.
    if (value == nullptr || !IsSeparator(value[0]) || !IsSeparator(value[1]))
        return std::nullopt;
    std::string remote(value);
    for (char& c : remote)
        if (c == '/')
            c = '\\';
    return remote;
}

} // namespace platform
