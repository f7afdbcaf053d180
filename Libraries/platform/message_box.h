// Message boxes. There is no desktop here: a message box prints "title: text"
// on standard error and answers as if its first button (OK) was pressed.
#pragma once

#include <string_view>

namespace platform {

// Icon and button choices callers pass along; they do not change the output.
enum MessageBoxStyle : unsigned {
    MbOk = 0x0,
    MbIconError = 0x10,
    MbIconWarning = 0x30,
    MbIconInformation = 0x40,
};

inline constexpr int IdOk = 1;

// Writes "title: text" and a line feed to standard error in one write; returns IdOk.
int MessageBox(std::string_view text, std::string_view title, unsigned style = MbOk);

} // namespace platform
