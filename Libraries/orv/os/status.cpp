/*
 * Tests a number against the status table, whose gaps rule out a range check: 6 and 8 pass, 7
 * fails.
 */
#include "orv/os/status.h"

namespace orv {

bool IsKnownStatus(Status s) {
    // A new status needs a case here too, or it counts as unknown.
    switch (s) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9: case 10:
    case 11: case 12: case 13: case 21: case 22: case 26: case 28: case 30: case 45:
    case 79: case 82: case 84: case 85: case 94: case 99: case 101: case 201: case 205:
    case 206: case 207: case 208: case 209: case 210: case 400: case 401:
        return true;
    default:
        return false;
    }
}

} // namespace orv
