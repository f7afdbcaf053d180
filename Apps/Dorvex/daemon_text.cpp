/*
 * Escapes text for XML and for log lines, and finds positions and numbers in text. The escaping
 * functions append to the caller's string and leave what it already holds; the two XML ones share
 * one loop and differ by a flag. The searches return offsets into the caller's text, so nothing is
 * copied. No state is kept between calls.
 */
#include "daemon_text.h"

#include "platform/text_case.h"

#include <climits>

namespace {

// The entity for a character that XML text must not carry as it is, or
// nullptr. Attribute values also escape quotes and the white space that
// attribute normalisation would change.
const char* xml_entity(char c, bool attribute) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    }
    if (!attribute)
        return nullptr;
    switch (c) {
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    }
    return nullptr;
}

// text must not view out's own buffer, because appending can reallocate it.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        if (const char* entity = xml_entity(c, attribute))
            out += entity;
        else
            out += c;
    }
}

} // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
    if (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    append_escaped(out, text, false);
}

void append_xml_attribute_escaped(std::string& out, std::string_view text) {
    append_escaped(out, text, true);
}

std::size_t split_path(std::string_view path, std::size_t* name, std::size_t* extension) {
    const std::size_t sep = path.find_last_of(":/\\");
    std::size_t folder = 0;
    std::size_t start = 0;
    if (sep != std::string_view::npos) {
        start = sep + 1;
        if (path[sep] == ':') {
            folder = sep + 1;
        } else {
            // Backs over the whole run of separators: "a//b.txt" gives folder 1 and name 3.
            folder = sep;
            while (folder > 0 && (path[folder - 1] == '/' || path[folder - 1] == '\\'))
                --folder;
        }
    }
    if (name)
        *name = start;
    if (extension) {
        // A dot before the name belongs to a folder, so "a.b/c" has no extension and yields 5, the
        // path's length.
        const std::size_t dot = path.find_last_of('.');
        *extension = dot != std::string_view::npos && dot >= start ? dot : path.size();
    }
    return folder;
}

std::size_t find_last_voze(std::string_view text) {
    constexpr std::string_view kMarker = "voze";
    // at is the end of the candidate, not its start, so the unsigned subtraction below cannot
    // wrap, even for text shorter than the marker.
    for (std::size_t at = text.size(); at >= kMarker.size(); --at) {
        const std::size_t start = at - kMarker.size();
        if (platform::equals_ignoring_case(text.substr(start, kMarker.size()), kMarker))
            return start;
    }
    return std::string_view::npos;
}

int read_decimal(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // Accumulated as a negative number, whose range holds INT_MIN.
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 - (text[at] - '0');
        // Checked after each digit, so value * 10 starts from at least INT_MIN and cannot overflow
        // long long, however many digits follow.
        if (value < INT_MIN)
            return negative ? INT_MIN : INT_MAX;
    }
    if (negative)
        return static_cast<int>(value);
    // "2147483648" passes the check in the loop as exactly INT_MIN; its positive form does not fit
    // int.
    return value < -INT_MAX ? INT_MAX : static_cast<int>(-value);
}

void append_control_escaped(std::string& out, std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (const char c : text) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 text, compare above 0x20 and pass
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F && byte != '\\') {
            out += c;
            continue;
        }
        // Escaping the backslash too, as \x5C, keeps a literal "\x0A" in the text distinct from an
        // escaped line feed.
        out += "\\x";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
}
