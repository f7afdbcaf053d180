/*
 * Reads and edits INI files by loading the whole file on each call; nothing is cached between
 * calls. The text is split into lines that keep their own endings, and ParseLine classifies a line
 * each time a search looks at it. The read functions go through Lookup, which finds the section,
 * its end and then the key, and they differ in how they treat a missing or overlong value.
 * WriteProfileString uses the same searches to change the list of lines, then writes it to a
 * temporary file that is renamed over the old one.
 */
#include "platform/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Joining text and eol of all lines in order gives back the file byte for byte, which is how a
// write leaves the other lines as they were.
struct Line {
    std::string text; // without the line ending
    std::string eol;  // "\r\n", "\n" or "" for a last line without one
};

enum class Kind { Other, Comment, Section, Key };

// The views point into the text given to ParseLine, so they are valid only while that line is
// alive and unchanged.
struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;  // section name or key name, trimmed
    std::string_view value; // key value, trimmed, quotes not yet removed
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Classifies by the first non-blank character, so ";a=1" is a comment and "[a=1]" a section,
// although both contain '='. Blank lines and lines without '=' stay Other.
Parsed ParseLine(std::string_view text) {
    Parsed p;
    std::string_view t = Trim(text);
    if (t.empty())
        return p;
    if (t.front() == ';') {
        p.kind = Kind::Comment;
        return p;
    }
    if (t.front() == '[') {
        std::string_view inner = t.substr(1);
        std::size_t close = inner.find(']');
        // Without a ']' the rest of the line is the name. With one, whatever follows it is
        // ignored: "[ab] x" names the section "ab".
        if (close != std::string_view::npos)
            inner = inner.substr(0, close);
        p.kind = Kind::Section;
        p.name = Trim(inner);
        return p;
    }
    // Only the first '=' splits, so "a=b=c" is the key "a" with the value "b=c".
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return p;
    p.kind = Kind::Key;
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
    return p;
}

// Reads the whole file; nullopt when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // WriteProfileString looks at errno after a failed read, so close must not be allowed
            // to change it.
            int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// "a\r\nb" becomes the text "a" with CR LF and the text "b" with no ending. Empty data gives no
// lines, and a CR that is not directly before a line feed stays in the text.
std::vector<Line> SplitLines(const std::string& data) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        Line line;
        if (nl == std::string::npos) {
            line.text = data.substr(pos);
            pos = data.size();
        } else {
            std::size_t end = nl;
            // The first test keeps data[end - 1] inside the current line; an empty first line
            // would otherwise index before the start of the data.
            if (end > pos && data[end - 1] == '\r') {
                --end;
                line.eol = "\r\n";
            } else {
                line.eol = "\n";
            }
            line.text = data.substr(pos, end - pos);
            pos = nl + 1;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Index of the header line of the first section named `section`, or npos.
std::size_t FindSection(const std::vector<Line>& lines, std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Parsed p = ParseLine(lines[i].text);
        if (p.kind == Kind::Section && EqualNoCase(p.name, section))
            return i;
    }
    return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
std::size_t SectionEnd(const std::vector<Line>& lines, std::size_t header) {
    // Blank lines and comments before the next header count as part of this section, so removing
    // the section removes them too.
    std::size_t i = header + 1;
    while (i < lines.size() && ParseLine(lines[i].text).kind != Kind::Section)
        ++i;
    return i;
}

// Searches only between header and end (exclusive), so a key of the same name in a later section
// is not found.
std::size_t FindKey(const std::vector<Line>& lines, std::size_t header, std::size_t end,
                    std::string_view key) {
    for (std::size_t i = header + 1; i < end; ++i) {
        Parsed p = ParseLine(lines[i].text);
        if (p.kind == Kind::Key && EqualNoCase(p.name, key))
            return i;
    }
    return std::string::npos;
}

// The value of [section] key, quotes removed; nullopt when missing.
std::optional<std::string> Lookup(const char* section, const char* key, const std::string& file) {
    if (section == nullptr || key == nullptr)
        return std::nullopt;
    std::optional<std::string> data = ReadFile(file);
    if (!data)
        return std::nullopt;
    std::vector<Line> lines = SplitLines(*data);
    std::size_t header = FindSection(lines, Trim(section));
    if (header == std::string::npos)
        return std::nullopt;
    std::size_t k = FindKey(lines, header, SectionEnd(lines, header), Trim(key));
    if (k == std::string::npos)
        return std::nullopt;
    std::string_view v = ParseLine(lines[k].text).value;
    // The size test keeps a lone quote character as it is. Trimming came before this step, so
    // blanks inside the quotes survive: "' a '" yields " a " with its blanks.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// A key that is present with an empty value returns the empty text; the default is used only when
// Lookup finds nothing. Leading blanks of the default are kept.
std::string ValueOrDefault(const char* section, const char* key, const char* default_value,
                           const std::string& file) {
    std::optional<std::string> value = Lookup(section, key, file);
    if (value)
        return *value;
    std::string def = default_value ? default_value : "";
    while (!def.empty() && IsBlank(def.back()))
        def.pop_back();
    return def;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool WriteWhole(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::uint32_t GetProfileString(const char* section, const char* key, const char* default_value,
                               char* buffer, std::uint32_t size, const std::string& file) {
    if (buffer == nullptr || size == 0)
        return 0;
    std::string value = ValueOrDefault(section, key, default_value, file);
    // size is at least 1 here, so size - 1 cannot wrap. With size 4 the value "hello" is cut to
    // "hel" and 3 is returned.
    std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<std::uint32_t>(n);
}

std::string ProfileString(const char* section, const char* key, const char* default_value,
                          std::uint32_t size, const std::string& file) {
    if (size == 0)
        return {};
    std::string value = ValueOrDefault(section, key, default_value, file);
    if (value.size() > size - 1)
        value.resize(size - 1);
    return value;
}

// "0x1F" gives 31, while "1F" gives 1 because F is no decimal digit. A text with no digits, or
// just "0x", gives 0.
std::int32_t ProfileTextToInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    std::uint32_t result = 0;
    for (; i < text.size(); ++i) {
        int d = HexDigit(text[i]);
        // HexDigit also accepts letters, so the base check is what ends a decimal number at 'a'
        // (10).
        if (d < 0 || static_cast<unsigned>(d) >= base)
            break;
        // Unsigned arithmetic makes overflow well defined: 4294967297 comes out as 1.
        result = result * base + static_cast<std::uint32_t>(d);
    }
    // Negating while still unsigned keeps the wrap modulo 2^32: for "-5" the result is 4294967291,
    // which converts to -5.
    if (negative)
        result = 0u - result;
    return static_cast<std::int32_t>(result);
}

std::int32_t GetProfileInt(const char* section, const char* key, std::int32_t default_value,
                           const std::string& file) {
    std::optional<std::string> value = Lookup(section, key, file);
    // Here an empty value does count as missing, unlike in the string functions. A value that is
    // not a number, such as "abc", still gives 0 and not the default.
    if (!value || value->empty())
        return default_value;
    return ProfileTextToInt(*value);
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const std::string& file) {
    if (section == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::optional<std::string> data = ReadFile(file);
    if (!data) {
        // Only a file that does not exist may be treated as empty. Going on after another read
        // error would replace the existing contents with just the new lines.
        if (errno != ENOENT)
            return false;
        data.emplace();
    }
    // One CR LF anywhere in the file selects CR LF for new lines; otherwise a plain line feed
    // does. A file with no line ending at all gets CR LF.
    const std::string eol = data->find("\r\n") != std::string::npos ? "\r\n"
                            : data->find('\n') != std::string::npos ? "\n"
                                                                    : "\r\n";
    std::vector<Line> lines = SplitLines(*data);
    const std::string_view sec = Trim(section);
    std::size_t header = FindSection(lines, sec);

    if (key == nullptr) {
        // Removing what is not there succeeds without touching the file; the same holds for a
        // missing key below.
        if (header == std::string::npos)
            return true;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
                    lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(lines, header)));
    } else {
        const std::string_view k = Trim(key);
        // The value goes in as given, without added quotes. As reading trims it and removes one
        // pair of quotes, a value with significant outer blanks must bring its own quotes.
        std::string new_line = std::string(k) + "=" + (value ? value : "");
        if (header == std::string::npos) {
            if (value == nullptr)
                return true;
            // Without this the new header would be glued to an unterminated last line.
            if (!lines.empty() && lines.back().eol.empty())
                lines.back().eol = eol;
            lines.push_back({"[" + std::string(sec) + "]", eol});
            lines.push_back({new_line, eol});
        } else {
            std::size_t end = SectionEnd(lines, header);
            std::size_t at = FindKey(lines, header, end, k);
            if (at != std::string::npos) {
                if (value == nullptr)
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
                else
                    lines[at].text = new_line;
            } else if (value != nullptr) {
                // After the section's last non-empty line, so that blank lines
                // that separate it from the next section stay where they are.
                std::size_t last = end;
                // With the header at index 3, a key at 4, blank lines at 5 and 6 and the next
                // header at 7, last goes from 7 to 5 and the new line is inserted there. Stopping
                // at header + 1 keeps the line below its header.
                while (last > header + 1 && Trim(lines[last - 1].text).empty())
                    --last;
                if (lines[last - 1].eol.empty())
                    lines[last - 1].eol = eol;
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last), {new_line, eol});
            } else {
                return true;
            }
        }
    }

    std::string out;
    for (const Line& line : lines)
        out += line.text + line.eol;

    // The temporary file lies in the same folder as the target, since rename cannot move a file
    // across file systems. Readers see either the old or the new contents.
    std::string tmp = file + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // mkostemp creates the file readable by its owner only, so the old file's permission bits are
    // copied over, or 0644 is set for a new file.
    mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && WriteWhole(fd, out);
    int err = errno;
    // A write error may be reported only at close, so the rename has to wait for its result. An
    // earlier error takes precedence in err.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        // Restored because unlink may have overwritten the errno that the caller is to see.
        errno = err;
    }
    return ok;
}

} // namespace platform
