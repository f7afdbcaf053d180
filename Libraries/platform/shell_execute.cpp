/*
 * Turns a request for a file, folder or URL into one argument vector and starts it as a detached
 * process. Control runs from the public entry into execute, which checks the target, then either
 * starts it as a program or picks a section name, looks up a command for the verb, expands it and
 * resolves its program. Every step before the start only reads, so a failed check leaves nothing
 * running. Failures travel back as plain result codes, and only the outermost call may show them
 * to the user. No state is kept between calls: environment variables and association files are
 * consulted afresh each time.
 */
#include "platform/shell_execute.h"

#include "platform/command_line.h"
#include "platform/message_box.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/profile.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Long enough for any command an associations file holds.
constexpr std::uint32_t kMaxCommand = 8192;
constexpr std::size_t kMaxPath = 4096;

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The scheme of a URL ("http" of "http://host/"), or nothing for a path.
std::optional<std::string> url_scheme(const std::string& file) {
    const std::size_t colon = file.find(':');
    if (colon == std::string::npos || colon < 2)
        return std::nullopt;
    const char first = file[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')))
        return std::nullopt;
    // A slash is no scheme character, so a relative path such as "dir/a:b" is refused here and
    // stays a path.
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(file[i]))
            return std::nullopt;
    return file.substr(0, colon);
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_program(const std::string& path) {
    struct stat st;
    // The regular-file test comes first because folders normally carry execute bits too; access
    // then asks whether this user may run the file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
           ::access(path.c_str(), X_OK) == 0;
}

// 0 when `path` exists; 2 when its folder does, else 3.
WinError check_exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return 0;
    return is_folder(folder_of(path)) ? shellerr::FileNotFound : shellerr::PathNotFound;
}

// The program `name` names: a path as given (made full), or found in PATH.
std::optional<std::string> find_program(const std::string& name) {
    if (name.empty())
        return std::nullopt;
    // A name with a slash is never looked up in PATH; if it is not a runnable file, the search
    // ends here.
    if (name.find('/') != std::string::npos) {
        std::optional<std::string> full = full_path(name, kMaxPath);
        if (full && is_program(*full))
            return full;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    // For "/a:/b" (size 5) pos goes 0, 3, 6. The last entry has no colon, so colon is set to the
    // size and pos ends one past it, which stops the loop.
    while (pos <= dirs.size()) {
        std::size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos)
            colon = dirs.size();
        const std::string dir = dirs.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty() || dir[0] != '/')
            continue; // never the current folder
        const std::string candidate = dir + "/" + name;
        if (is_program(candidate))
            return candidate;
    }
    return std::nullopt;
}

// The command of [section] verb from the first associations file that has one.
std::optional<std::string> find_command(const std::string& section, const std::string& verb) {
    // A marker no real command would equal tells an absent key from one with an empty value. An
    // empty value therefore still counts as found and keeps later files from being searched.
    static const char kMissing[] = "\x01missing\x01";
    for (const std::string& file : association_files()) {
        std::string value =
            ProfileString(section.c_str(), verb.c_str(), kMissing, kMaxCommand, file);
        if (value != kMissing)
            return value;
    }
    return std::nullopt;
}

// The section that holds the association of the target.
std::string section_for(const ShellExecuteInfo& info, const std::string& target) {
    // The class is tested first, so it overrides scheme, folder and extension alike.
    if ((info.mask & MaskClassName) != 0 && !info.class_name.empty())
        return info.class_name;
    if (std::optional<std::string> scheme = url_scheme(info.file))
        return *scheme;
    if (is_folder(target))
        return "folder";
    const std::size_t slash = target.find_last_of('/');
    const std::size_t dot = target.find_last_of('.');
    // A dot before the last slash belongs to a folder name: "/a.d/file" gives an empty section,
    // while "/a/x.tar.gz" gives ".gz".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return target.substr(dot);
}

// Splits the command and puts the file and the parameters in.
std::vector<std::string> expand_command(const std::string& command, const std::string& file,
                                        const std::string& parameters) {
    std::vector<std::string> out;
    bool file_used = false;
    for (const std::string& arg : split_command_line(command)) {
        // Only a whole argument "%*" expands; inside a longer argument it is copied as it stands.
        // The parameters are not scanned for %1 or %%.
        if (arg == "%*") {
            for (std::string& p : split_arguments(parameters))
                out.push_back(std::move(p));
            continue;
        }
        std::string expanded;
        // One pass from left to right, stepping over both characters of a pair. "%%1" thus becomes
        // the literal "%1" and does not count as using the file, and percent signs within the
        // inserted file name are left alone.
        for (std::size_t i = 0; i < arg.size(); ++i) {
            if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '1') {
                expanded += file;
                file_used = true;
                ++i;
            } else if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') {
                expanded += '%';
                ++i;
            } else {
                expanded += arg[i];
            }
        }
        out.push_back(std::move(expanded));
    }
    // An empty command must stay empty: with the file appended, the caller would take the file
    // itself for the program to run.
    if (!out.empty() && !file_used)
        out.push_back(file);
    return out;
}

WinError spawn_error(int err) {
    switch (err) {
    case ENOENT:
        return shellerr::FileNotFound;
    case ENOTDIR:
        return shellerr::PathNotFound;
    case EACCES:
    case EPERM:
        return shellerr::AccessDenied;
    case ENOMEM:
        return shellerr::OutOfMemory;
    case ENOEXEC:
        return shellerr::BadFormat;
    case E2BIG:
        return winerr::InvalidParameter;
    default: {
        const WinError code = FromErrno(err);
        // Keep the numbers that mean something else here for what they mean.
        if (code == shellerr::AssocIncomplete || code == shellerr::NoAssoc)
            return winerr::InvalidFunction;
        return code;
    }
    }
}

// Starts argv[0] (a full path) detached; 0 or an errno value.
int start_detached(const std::vector<std::string>& args, const std::string& directory) {
    // errno is read straight after the failed call; anything placed between the two could
    // overwrite the reason.
    return start_detached_process(args, directory) == winerr::Success ? 0 : errno;
}

WinError execute(const ShellExecuteInfo& info) {
    const std::string verb = info.verb.empty() ? "open" : info.verb;
    const bool is_url = url_scheme(info.file).has_value();
    // The existence check below skips an empty target, so an empty file has to be turned away
    // here.
    if (info.file.empty())
        return shellerr::FileNotFound;

    // The file (without a "::" part) must exist, unless it is a URL.
    std::string target = info.file;
    if (!is_url) {
        const std::size_t part = target.find("::");
        if (part != std::string::npos)
            target.erase(part);
        if (!target.empty())
            if (WinError code = check_exists(target); code != 0)
                return code;
    }
    if (!info.directory.empty() && !is_folder(info.directory))
        return shellerr::PathNotFound;

    // A program started directly.
    const bool use_class = (info.mask & MaskClassName) != 0 && !info.class_name.empty();
    // Comparing target with info.file rules out names with a "::" part, which go to an associated
    // program even when the file before it is executable.
    if (verb == "open" && !use_class && !is_url && target == info.file && is_program(target)) {
        std::optional<std::string> full = full_path(target, kMaxPath);
        if (!full)
            return shellerr::FileNotFound;
        std::vector<std::string> args{*full};
        for (std::string& p : split_arguments(info.parameters))
            args.push_back(std::move(p));
        const int err = start_detached(args, info.directory);
        return err == 0 ? 0 : spawn_error(err);
    }

    // A program associated with the target. It gets a path as a full path, so
    // that the name neither depends on the working folder nor reads as an option.
    std::string file = info.file;
    // Any "::" part stays on the name handed over; only target, used for the checks and the
    // section, lacks it. If no full path can be made, the name is passed as given.
    if (!is_url && !target.empty() && file[0] != '/')
        file = full_path(file, kMaxPath).value_or(file);
    const std::string section = section_for(info, target);
    std::optional<std::string> command;
    if (!section.empty())
        command = find_command(section, verb);
    if (!command) {
        const char* fallback = verb == "open" ? "xdg-open" : verb == "print" ? "lp" : nullptr;
        // Testing for the fallback here makes its absence report NoAssoc; left to the lookup
        // below, it would read as a broken association. Verbs other than open and print have no
        // fallback.
        if (fallback == nullptr || !find_program(fallback))
            return shellerr::NoAssoc;
        command = std::string(fallback) + " %1";
    }
    std::vector<std::string> args = expand_command(*command, file, info.parameters);
    if (args.empty())
        return shellerr::AssocIncomplete;
    std::optional<std::string> program = find_program(args[0]);
    if (!program)
        return shellerr::AssocIncomplete;
    // The start needs a full path, so a bare name such as "lp" is replaced by the file found in
    // PATH.
    args[0] = *program;
    const int err = start_detached(args, info.directory);
    // Handled before spawn_error, which would answer FileNotFound or PathNotFound and so seem to
    // blame the target rather than the associated program.
    if (err == ENOENT || err == ENOTDIR)
        return shellerr::AssocIncomplete; // the program went away
    return err == 0 ? 0 : spawn_error(err);
}

} // namespace

std::vector<std::string> association_files() {
    std::vector<std::string> files;
    // A variable set to an empty string counts as unset, here and for the two below.
    if (const char* named = std::getenv("QZLAUNCH_ASSOC"); named != nullptr && *named != '\0')
        files.emplace_back(named);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        files.push_back(std::string(home) + "/.config/merovane/associations.ini");
    const char* windir = std::getenv("MEROVANE_WINDIR");
    // This entry is added unconditionally, so the list is never empty; whether the files exist is
    // not checked.
    files.push_back(std::string(windir != nullptr && *windir != '\0' ? windir : "/etc/merovane") +
                    "/associations.ini");
    return files;
}

WinError ShellExecute(const ShellExecuteInfo& info) {
    const WinError code = execute(info);
    // The message box is only an extra: the caller gets the same code whether or not it is shown.
    if (code != 0 && (info.mask & MaskFlagNoUi) == 0)
        MessageBox(ShellErrorText(code), info.file, MbIconError);
    return code;
}

} // namespace platform
