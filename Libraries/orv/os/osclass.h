// Error classes: the operating-system layer reduces each Windows error to a
// class, and the library turns the class into an ORV status.
#pragma once

#include "orv/os/status.h"

namespace orv {

using OsClass = unsigned int;

namespace osclass {
inline constexpr OsClass None = 0;
inline constexpr OsClass NotFound = 1;      // file, path or device not found
inline constexpr OsClass AccessDenied = 2;  // access denied; a record's byte lock refused
inline constexpr OsClass InUse = 3;         // sharing or lock violation
inline constexpr OsClass ShortTransfer = 4; // a read or write moved fewer bytes than asked
inline constexpr OsClass OutOfMemory = 5;
inline constexpr OsClass Unused = 6;        // never produced
inline constexpr OsClass NotOpen = 7;       // operating-system handle not open
inline constexpr OsClass Other = 8;         // every other error
inline constexpr OsClass OutsideRoot = 9;   // the path leads out of the folder files must stay in
} // namespace osclass

// The ORV status for an error class (12, 94, 85, 2, 101, 2, 3, 79, 11 for 1 to 9).
Status OsClassToOrvError(OsClass c);

} // namespace orv
