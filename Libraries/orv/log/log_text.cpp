/*
 * Copies text byte by byte and replaces control bytes by printable escapes.
 */
#include "orv/log/log_text.h"

namespace orv {

std::string EscapeLogText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because bytes from 0x80 up could otherwise be negative and land in the escape
        // branch.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        out += '\\';
        switch (byte) {
        case '\n':
            out += 'n';
            break;
        case '\r':
            out += 'r';
            break;
        case '\t':
            out += 't';
            break;
        default:
            out += 'x';
            // Byte 0x1B gives "\x1b": high half 1, low half 11.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
            break;
        }
    }
    return out;
}

} // namespace orv
