// Text that another party sent (a client's file name, a runtime program's
// reply), made fit for a log line.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// The text with every control byte (0x00 to 0x1F, and 0x7F) shown as an
// escape: "\n", "\r" and "\t" for line feed, carriage return and tab, "\xhh"
// (two lower-case hexadecimal digits) for the others. Such a text can neither
// end the log line early and forge one of its own nor send terminal controls
// to whoever reads the log. Every other byte, backslashes included, is kept,
// so Windows paths and national characters read as they were sent.
std::string EscapeLogText(std::string_view text);

} // namespace orv
