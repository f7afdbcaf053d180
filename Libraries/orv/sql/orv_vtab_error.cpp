#include "orv/sql/orv_vtab_error.h"

#include <sqlite3.h>

#include <cstdarg>

namespace orv {

void OrvVtabError::Set(int result, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* formatted = sqlite3_vmprintf(format, args);
    va_end(args);
    code = result;
    // Without memory for the text the code still tells what failed.
    text = formatted != nullptr ? formatted : "";
    sqlite3_free(formatted);
}

} // namespace orv
