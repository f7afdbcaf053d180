// The failure an "orv" table method reports: an SQLite result code and the
// message SQLite shows for it. The parts of a table's construction fill one
// in; the method that SQLite called hands it over as the table's message.
#pragma once

#include <string>

namespace orv {

struct OrvVtabError {
    int code = 0; // SQLITE_OK while nothing failed
    std::string text;

    bool Failed() const { return code != 0; }
    // Replaces code and text (printf-style, as sqlite3_mprintf formats).
    void Set(int result, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

} // namespace orv
