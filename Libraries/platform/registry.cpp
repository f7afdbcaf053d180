/*
 * Keeps a Windows-like registry on disk: a key is a folder below <root>/registry, and its values
 * are lines in a .values file there. KeyFolder turns a key into its path for all operations, and
 * ExistingKeyFolder adds the check that the folder is there. SetValue and DeleteValue read all
 * values, change the list and replace the file while holding one lock shared by the whole
 * registry; DeleteKey takes the same lock, readers and CreateKey do not. The typed setters and
 * getters are built on SetValue and GetValue.
 */
#include "platform/registry.h"

#include "platform/state_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Folder names are lower-cased so that key names ignore case on a case-sensitive file system. The
// cast is needed because tolower is undefined for negative char values.
std::string Lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One value a line: name TAB type TAB data [TAB data ...]; backslash, tab and
// line breaks inside names and data are escaped.
std::vector<RegistryValue> ParseValues(const std::string& content) {
    std::vector<RegistryValue> values;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        // Lines are cut before the fields are unescaped, so line breaks and tabs inside the data
        // must still be in escaped form here.
        const auto fields = state::SplitFields(content.substr(start, end - start));
        start = end + 1;
        if (fields.size() < 2)
            continue; // damaged line: skipped, never fatal
        RegistryValue value;
        value.name = state::UnescapeField(fields[0]);
        value.type = static_cast<std::uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
        // A line with only a name and a type is valid and gives a value with no data, as an empty
        // multi-string is stored.
        for (std::size_t i = 2; i < fields.size(); ++i)
            value.data.push_back(state::UnescapeField(fields[i]));
        values.push_back(std::move(value));
    }
    return values;
}

// Writes what ParseValues reads: the name Count with type 4 and the data 10 becomes Count TAB 4
// TAB 10. Escaping keeps each value on one line.
std::string FormatValues(const std::vector<RegistryValue>& values) {
    std::string out;
    for (const auto& v : values) {
        out += state::EscapeField(v.name) + '\t' + std::to_string(v.type);
        for (const auto& d : v.data)
            out += '\t' + state::EscapeField(d);
        out += '\n';
    }
    return out;
}

// Value names keep the spelling they were stored with, so case is ignored when comparing instead
// of being folded as for keys.
bool SameName(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The values of the key in folder; none when it has no values file yet.
WinError ReadValues(const std::string& folder, std::vector<RegistryValue>& values) {
    std::string content;
    const WinError read = state::ReadWholeFile(folder + "/.values", content);
    // A missing file is normal for a key that has just been created, and the empty content then
    // parses to no values. Other errors are passed on, so SetValue does not overwrite values it
    // could not read.
    if (read != winerr::Success && read != winerr::FileNotFound)
        return read;
    values = ParseValues(content);
    return winerr::Success;
}

} // namespace

Registry::Registry(std::string root) : root_(std::move(root)) {}

Registry::Registry() : Registry(state::SystemRoot()) {}

// Software\Acme becomes <root>/registry/software/acme. Empty parts are skipped, so leading,
// doubled and trailing backslashes do not matter. On failure folder may hold a partial path and
// must not be used.
WinError Registry::KeyFolder(const std::string& key, std::string& folder) const {
    folder = root_ + "/registry";
    std::size_t start = 0;
    bool any = false;
    while (start <= key.size()) {
        std::size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = key.size();
        const std::string part = key.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        // "values" is the file name of a key's values; a component of that
        // name or any unsafe component is refused.
        if (!state::IsSafeComponent(part) || part[0] == '.')
            return winerr::InvalidParameter;
        folder += '/' + Lower(part);
        any = true;
    }
    // A key without a single part, such as "" or "\", is refused, so no operation can act on the
    // registry folder itself.
    return any ? winerr::Success : winerr::InvalidParameter;
}

// Makes only the folder; the .values file appears with the first SetValue.
WinError Registry::CreateKey(const std::string& key) {
    std::string folder;
    if (const WinError err = KeyFolder(key, folder))
        return err;
    return state::MakeFolders(folder);
}

WinError Registry::ExistingKeyFolder(const std::string& key, std::string& folder) const {
    if (const WinError err = KeyFolder(key, folder))
        return err;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return winerr::FileNotFound;
    return winerr::Success;
}

bool Registry::KeyExists(const std::string& key) const {
    std::string folder;
    return ExistingKeyFolder(key, folder) == winerr::Success;
}

WinError Registry::DeleteKey(const std::string& key) {
    std::string folder;
    if (const WinError err = KeyFolder(key, folder))
        return err;
    // The lock file lies in this folder, which may not exist yet. The result is not checked here;
    // Acquire comes next and its error is returned.
    state::MakeFolders(root_ + "/registry");
    state::FileLock lock;
    if (const WinError err = lock.Acquire(root_ + "/registry/.lock"))
        return err;
    // A key with subkeys is not deleted; its values stay untouched then.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return errno == ENOENT ? winerr::FileNotFound : FromErrno(errno);
    std::vector<std::string> files;
    // The whole folder is scanned before anything is removed, so that a subkey found last still
    // leaves the values intact.
    bool has_subkeys = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // KeyFolder refuses parts that begin with a dot, so an entry with this prefix cannot be a
        // subkey.
        if (name.rfind(".values", 0) == 0)
            files.push_back(folder + "/" + name); // the values, or a leftover temporary copy
        else
            has_subkeys = true;
    }
    ::closedir(dir);
    if (has_subkeys)
        return winerr::AccessDenied;
    for (const auto& file : files)
        ::unlink(file.c_str());
    // rmdir removes only an empty folder, so the files collected above have to go first.
    if (::rmdir(folder.c_str()) != 0)
        return FromErrno(errno);
    return winerr::Success;
}

// The key must already exist; FileNotFound is returned otherwise, and no folder is created.
WinError Registry::SetValue(const std::string& key, RegistryValue value) {
    std::string folder;
    if (const WinError err = ExistingKeyFolder(key, folder))
        return err;
    // Taken before the values are read and kept until the file is replaced, so that two writers
    // cannot each start from the same old list and lose one change.
    state::FileLock lock;
    if (const WinError err = lock.Acquire(root_ + "/registry/.lock"))
        return err;
    std::vector<RegistryValue> values;
    if (const WinError err = ReadValues(folder, values))
        return err;
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const RegistryValue& v) { return SameName(v.name, value.name); });
    // An existing value is replaced whole, with its type and the new spelling of its name, and
    // keeps its place in the list.
    if (it != values.end())
        *it = std::move(value);
    else
        values.push_back(std::move(value));
    return state::ReplaceFile(folder + "/.values", FormatValues(values));
}

// The output value is changed only on success. A missing key and a missing name both give
// FileNotFound, so callers who need to tell them apart must ask KeyExists.
WinError Registry::GetValue(const std::string& key, const std::string& name,
                            RegistryValue& value) const {
    std::string folder;
    if (const WinError err = ExistingKeyFolder(key, folder))
        return err;
    std::vector<RegistryValue> values;
    if (const WinError err = ReadValues(folder, values))
        return err;
    // A key without values has no values file yet: FileNotFound as well.
    for (auto& v : values) {
        if (SameName(v.name, name)) {
            value = std::move(v);
            return winerr::Success;
        }
    }
    return winerr::FileNotFound;
}

// The type is stored unchecked; GetString reads the value back only if it is REG_SZ or
// REG_EXPAND_SZ.
WinError Registry::SetString(const std::string& key, const std::string& name,
                             const std::string& value, std::uint32_t type) {
    return SetValue(key, RegistryValue{name, type, {value}});
}

// The number is stored as decimal text, 255 as "255", which GetDword converts back.
WinError Registry::SetDword(const std::string& key, const std::string& name, std::uint32_t value) {
    return SetValue(key, RegistryValue{name, REG_DWORD, {std::to_string(value)}});
}

WinError Registry::SetMultiString(const std::string& key, const std::string& name,
                                  const std::vector<std::string>& value) {
    return SetValue(key, RegistryValue{name, REG_MULTI_SZ, value});
}

WinError Registry::GetString(const std::string& key, const std::string& name,
                             std::string& value) const {
    RegistryValue v;
    if (const WinError err = GetValue(key, name, v))
        return err;
    // REG_EXPAND_SZ text is returned as stored, with no variables expanded. Exactly one data item
    // is required.
    if ((v.type != REG_SZ && v.type != REG_EXPAND_SZ) || v.data.size() != 1)
        return winerr::InvalidData;
    value = v.data[0];
    return winerr::Success;
}

WinError Registry::GetDword(const std::string& key, const std::string& name,
                            std::uint32_t& value) const {
    RegistryValue v;
    if (const WinError err = GetValue(key, name, v))
        return err;
    if (v.type != REG_DWORD || v.data.size() != 1)
        return winerr::InvalidData;
    value = static_cast<std::uint32_t>(std::strtoul(v.data[0].c_str(), nullptr, 10));
    return winerr::Success;
}

WinError Registry::GetMultiString(const std::string& key, const std::string& name,
                                  std::vector<std::string>& value) const {
    RegistryValue v;
    if (const WinError err = GetValue(key, name, v))
        return err;
    // The number of items is not checked, because an empty list is a valid multi-string.
    if (v.type != REG_MULTI_SZ)
        return winerr::InvalidData;
    value = std::move(v.data);
    return winerr::Success;
}

WinError Registry::DeleteValue(const std::string& key, const std::string& name) {
    std::string folder;
    if (const WinError err = ExistingKeyFolder(key, folder))
        return err;
    state::FileLock lock;
    if (const WinError err = lock.Acquire(root_ + "/registry/.lock"))
        return err;
    std::vector<RegistryValue> values;
    if (const WinError err = ReadValues(folder, values))
        return err;
    const auto before = values.size();
    values.erase(std::remove_if(values.begin(), values.end(),
                                [&](const RegistryValue& v) { return SameName(v.name, name); }),
                 values.end());
    // An unchanged size means that no name matched, and the file is then not rewritten.
    if (values.size() == before)
        return winerr::FileNotFound;
    return state::ReplaceFile(folder + "/.values", FormatValues(values));
}

WinError Registry::ListValues(const std::string& key, std::vector<RegistryValue>& values) const {
    // Cleared first, so a caller that ignores the error sees an empty list and not old entries.
    values.clear();
    std::string folder;
    if (const WinError err = ExistingKeyFolder(key, folder))
        return err;
    return ReadValues(folder, values);
}

} // namespace platform
