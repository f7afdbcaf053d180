/*
 * Takes a name through up to three stages: complete_file_name looks for a real directory entry,
 * resolve_target turns the result into a full path or leaves a URL alone, and open_target passes
 * it to the shell and folds the shell's answer into a launcher code. The stages share no state
 * except the launch_target handed along, so a caller may fill in the class name before resolving.
 * Completion is optional, since resolve_target also accepts names that match nothing on disk.
 */
#include "launch_target.h"

#include "platform/folder_listing.h"
#include "platform/native_path.h"
#include "platform/path.h"
#include "platform/shell_execute.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// Buffer size of a full path, terminator included.
constexpr std::size_t kMaxFullPath = 263;
// Folders that drive letters map to may be deep; the limit above is for the
// path as written.
constexpr std::size_t kMaxMappedPath = 4096;

// Gives -1 when none of the characters occurs. That is below each real index, so two positions can
// be compared directly even if one is missing.
long last_of(const std::string& text, const char* chars) {
    const std::size_t pos = text.find_last_of(chars);
    return pos == std::string::npos ? -1 : static_cast<long>(pos);
}

} // namespace

const char* launch_error_text(int code) {
    switch (code) {
    case LaunchOk:
        return "No error";
    case LaunchNotFound:
        return "File or path not found";
    case LaunchNoExtension:
        return "File name has no extension";
    case LaunchUnknownType:
        return "Unrecognised file type";
    case LaunchFailed:
        return "Failed to open";
    default:
        return "Invalid error number";
    }
}

void trim_right(std::string& text) {
    // The cast keeps bytes above 127 from reaching isspace as negative values, which is undefined
    // behaviour.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
}

std::string complete_file_name(const std::string& name) {
    std::string copy = name;
    trim_right(copy);
    const long dot = last_of(copy, ".");
    const long separator = last_of(copy, "\\/");
    const long colon = last_of(copy, ":");

    // The folder part, kept as written in the result.
    std::string prefix;
    // A colon counts as part of the folder only at index 1 and without a separator: "K:plain"
    // splits into "K:" and "plain", while "K:\a\b" is cut after its last backslash.
    if (separator >= 0)
        prefix = copy.substr(0, static_cast<std::size_t>(separator) + 1);
    else if (colon == 1)
        prefix = copy.substr(0, 2);
    std::string pattern = copy.substr(prefix.size());
    if (pattern.empty())
        return {}; // a folder, or nothing: no name to complete
    // A dot before the last separator belongs to a folder name. In "dir.old\report" the dot is at
    // 3 and the separator at 7, so the pattern still becomes "report.*".
    if (dot < 0 || dot < separator)
        pattern += ".*";

    std::string folder = ".";
    if (!prefix.empty()) {
        std::optional<std::string> native = platform::native_path(prefix);
        if (!native)
            return {};
        folder = *native;
    }
    std::vector<platform::FolderEntry> found;
    if (platform::find_files(folder, pattern, found) != 0)
        return {};
    // Picking the smallest name makes the result independent of the order in which the folder is
    // listed.
    const auto first =
        std::min_element(found.begin(), found.end(),
                         [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
                             return a.name < b.name;
                         });
    return prefix + first->name;
}

int resolve_target(launch_target& target, const std::string& name) {
    target.file = name;

    std::string part;
    // The "::" part has to come off before the colon test below, which would otherwise take
    // "book.xls::Sheet1" for a URL because its first colon is at index 8.
    if (const std::size_t pos = target.file.find("::"); pos != std::string::npos) {
        part = target.file.substr(pos);
        target.file.erase(pos);
        const std::size_t dot = target.file.find_last_of('.');
        const std::size_t separator = target.file.find_last_of("\\/");
        // Overwrites a class set by the caller, but only if the last component has an extension;
        // "dir.old\book::S" leaves the class alone.
        if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
            target.class_name = target.file.substr(dot);
    }

    const std::size_t colon = target.file.find(':');
    const bool drive = colon == 1 && std::isalpha(static_cast<unsigned char>(target.file[0]));
    if (drive) {
        // The folder behind the drive letter; a drive that maps nowhere stays
        // as written and is not found.
        if (std::optional<std::string> mapped = platform::native_path(target.file))
            target.file = platform::full_path(*mapped, kMaxMappedPath).value_or(*mapped);
    } else if (colon == std::string::npos || colon <= 1) {
        // If full_path gives no value, the native form is dropped too and the file stays exactly
        // as it was passed in.
        const std::string native = platform::native_path(target.file).value_or(target.file);
        if (std::optional<std::string> full = platform::full_path(native, kMaxFullPath))
            target.file = *full;
    }
    // Anything else (a scheme before the first ':') is a URL and stays.

    target.file += part;
    return 0;
}

int open_target(const launch_target& target, const char* verb, const std::string& parameters,
                const std::string& directory, int show, bool no_ui) {
    platform::ShellExecuteInfo info;
    info.mask = platform::MaskConnectNetDrive | platform::MaskFlagDdeWait;
    if (no_ui)
        info.mask |= platform::MaskFlagNoUi;
    // The flag and the field are set together; with no class, the association follows from the
    // file itself.
    if (!target.class_name.empty()) {
        info.mask |= platform::MaskClassName;
        info.class_name = target.class_name;
    }
    if (verb != nullptr)
        info.verb = verb;
    info.file = target.file;
    info.parameters = parameters;
    info.directory = directory;
    info.show = show;
    switch (platform::ShellExecute(info)) {
    case 0:
        return LaunchOk;
    case platform::shellerr::FileNotFound:
    case platform::shellerr::PathNotFound:
        return LaunchNotFound;
    case platform::shellerr::AssocIncomplete:
    case platform::shellerr::NoAssoc:
        return LaunchUnknownType;
    default:
        return LaunchFailed;
    }
}

// The shell's dialogs are off here because the caller reports the returned code itself.
int open_for_print(const launch_target& target) {
    return open_target(target, "print", {}, {}, platform::ShowNormal, true);
}

int open_default(const launch_target& target) {
    return open_target(target, nullptr, {}, {}, platform::ShowNormal, true);
}
