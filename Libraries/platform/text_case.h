// Text compared as Windows compares names: ASCII letters without regard to
// case, every other byte as it is.
#pragma once

#include <string_view>

namespace platform {

char ascii_upper(char c);
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

} // namespace platform
