/*
 * Gathers facts about the process and the machine from /proc, libc calls, os-release files and the
 * environment, asking again on each call. A lookup that fails gives nullopt, zeros or a fallback
 * instead of an error code. os_version passes uname's release text to parse_kernel_release, and
 * os_product_name tries os_release_name on two files before it turns to uname.
 */
#include "platform/sysinfo.h"

#include <climits>
#include <fstream>
#include <sys/utsname.h>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::optional<std::string> program_path() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink neither ends the text with a null nor reports truncation. A completely filled
        // buffer may hold a cut path, so only a shorter result is accepted; otherwise the buffer
        // doubles.
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> computer_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, because a truncated host name need not be
    // terminated.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> user_name() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; the size is only a first guess, and ERANGE below
    // doubles it.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A user without an entry is reported as rc 0 with found left null.
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        // pw_name points into buf, so the name is copied out before buf goes.
        return std::string(found->pw_name);
    }
}

std::string windows_directory() {
    const char* value = std::getenv("MEROVANE_WINDIR");
    if (value != nullptr && value[0] != '\0') return value;
    return "/etc/merovane";
}

} // namespace platform

namespace platform {

os_version_info parse_kernel_release(const std::string& release) {
    os_version_info version;
    unsigned* fields[] = {&version.major, &version.minor, &version.build};
    std::size_t pos = 0;
    for (unsigned* field : fields) {
        std::size_t end = pos;
        unsigned long value = 0;
        // Stopping once value reaches 100000000 keeps it at or below 999999999, which fits a
        // 32-bit unsigned. In "1234567890.5" major becomes 123456789, and the leftover "0" is not
        // a dot, so parsing ends there.
        while (end < release.size() && release[end] >= '0' && release[end] <= '9' &&
               value < 100000000ul) {
            value = value * 10 + static_cast<unsigned long>(release[end] - '0');
            ++end;
        }
        // No digit here ends the parse with the remaining fields at 0: "6..2" gives 6, 0, 0.
        if (end == pos)
            break;
        *field = static_cast<unsigned>(value);
        if (end >= release.size() || release[end] != '.')
            break;
        pos = end + 1;
    }
    return version;
}

os_version_info os_version() {
    utsname names{};
    if (::uname(&names) != 0)
        return {};
    return parse_kernel_release(names.release);
}

std::string os_release_name(const std::string& file) {
    std::ifstream in(file);
    std::string line, pretty, name;
    auto value_of = [](const std::string& text) {
        std::string v = text;
        // Only a matching pair is removed; the size check keeps a single quote character from
        // counting as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    };
    // A file that cannot be opened yields no lines and so an empty name, which sends
    // os_product_name on to its next source.
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0)
            pretty = value_of(line.substr(12));
        else if (line.rfind("NAME=", 0) == 0)
            name = value_of(line.substr(5));
    }
    return !pretty.empty() ? pretty : name;
}

std::string os_product_name() {
    std::string name = os_release_name("/etc/os-release");
    if (name.empty())
        name = os_release_name("/usr/lib/os-release");
    if (!name.empty())
        return name;
    utsname names{};
    if (::uname(&names) == 0 && names.sysname[0] != '\0')
        return names.sysname;
    return "Linux";
}

bool os_is_64bit() {
    utsname names{};
    if (::uname(&names) != 0)
        return sizeof(void*) == 8;
    const std::string machine = names.machine;
    // A 32-bit program can run on a 64-bit kernel, so the machine name decides there; "x86_64" and
    // "aarch64" contain "64", but "s390x" does not.
    return sizeof(void*) == 8 || machine.find("64") != std::string::npos ||
           machine == "s390x";
}

} // namespace platform
