#include "platform/sysinfo.h"

#include <climits>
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
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> computer_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> user_name() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        return std::string(found->pw_name);
    }
}

std::string windows_directory() {
    const char* value = std::getenv("MEROVANE_WINDIR");
    if (value != nullptr && value[0] != '\0') return value;
    return "/etc/merovane";
}

} // namespace platform
