/*
 * Puts the whole line together before writing it, so that one write normally carries it and output
 * from other threads is unlikely to split it.
 */
#include "platform/message_box.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform {

int MessageBox(std::string_view text, std::string_view title, unsigned /*style*/) {
    std::string line;
    line.reserve(title.size() + text.size() + 3);
    line.append(title).append(": ").append(text).push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A failed write is dropped; the caller still gets IdOk.
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return IdOk;
}

} // namespace platform
