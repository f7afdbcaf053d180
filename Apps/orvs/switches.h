// Command-line switch parser shared by ORVS, Dorvex and qzlaunch.
//
// A caller describes the switches it knows in a table; parse_switches marks
// which were given, with which values and errors, puts leading NAME=VALUE
// arguments into the process environment and removes what it consumed from
// the argument vector, so that the caller (or a second parser) sees the rest.
#pragma once

#include <cstdint>

// Kinds of switch.
inline constexpr std::uint8_t SWITCH_FLAG = 0;     // no value
inline constexpr std::uint8_t SWITCH_TEXT = 1;     // text value, required
inline constexpr std::uint8_t SWITCH_NUMBER = 2;   // number value, required
inline constexpr std::uint8_t SWITCH_OPTIONAL = 3; // text value, optional

// Error bits of an entry.
inline constexpr std::uint8_t SWITCH_ERR_MISSING = 1;    // value missing
inline constexpr std::uint8_t SWITCH_ERR_REPEATED = 2;   // given more than once
inline constexpr std::uint8_t SWITCH_ERR_NOT_NUMBER = 4; // value not a number

// Mode bit: keep switches that are not in the table (for a second parser).
inline constexpr int SWITCH_KEEP_UNKNOWN = 1;

struct switch_entry {
    std::uint8_t letter = 0;
    std::uint8_t seen = 0;           // set to 1 when the switch was given
    std::uint8_t error = 0;          // SWITCH_ERR_* bits
    std::uint8_t case_sensitive = 0; // 0: the letter matches without regard to case
    std::uint8_t kind = SWITCH_FLAG;
    char* value = nullptr; // points into the argument strings; untouched without a value
};

// Parses argv[1..argc-1] against the table (count entries). argv[argc] must be
// a null pointer. On return argv holds, from entry 1 on, the arguments left
// over, argc their count plus one, and argv[argc] is null. Returns true when
// some entry was given with an error.
//
// A switch is '-' or '/' and one letter. On Linux an argument that starts with
// '/' is a switch only when it holds no further '/' and names no existing file
// or folder, so absolute paths are never read as switches.
bool parse_switches(switch_entry* table, int count, int& argc, char** argv, int mode);
