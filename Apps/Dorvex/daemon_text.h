// Small text helpers shared by the daemon's parts: XML escaping, escaping for
// log lines, the split of a path into folder, file name and extension, and
// decimal numbers in text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends text for XML element content: one leading blank of the text is
// skipped, '&', '<' and '>' become entities, every other character (quotes
// included) is appended as it is.
void append_xml_escaped(std::string& out, std::string_view text);

// Appends text for a quoted XML attribute value: '&', '<', '>', '"' and '\''
// become entities, and tab, line feed and carriage return character
// references, so that the value reads back exactly as given.
void append_xml_attribute_escaped(std::string& out, std::string_view text);

// Appends text that a peer sent for a log line: control bytes (below 0x20, and
// 0x7F) and backslashes are written as \xNN, so that it reads as one plain
// line.
void append_control_escaped(std::string& out, std::string_view text);

// Splits a path at its last ':', '/' or '\'. Returns the length of the folder
// part: up to that separator, or, for '/' and '\', up to the run of slashes and
// backslashes that ends with it (a ':' stays in the folder part; 0 without any
// separator). When given, *name receives the offset where the file name starts
// and *extension the offset of the file name's last '.' (the path's length when
// the name has none).
std::size_t split_path(std::string_view path, std::size_t* name = nullptr,
                       std::size_t* extension = nullptr);

// The position of the last "voze" in text, compared without regard to case
// (the name of a company folder begins with it); npos when there is none.
std::size_t find_last_voze(std::string_view text);

// Reads a decimal number the way the C library's atoi does: leading white
// space (blank, tab, line feed, vertical tab, form feed, carriage return) and
// one sign are skipped, the digits up to the first other character are read,
// and text without digits gives 0. A number beyond the range of int is read
// saturated (INT_MAX or INT_MIN), never undefined.
int read_decimal(std::string_view text);
