// The registry stand-in: keys and values kept as files under the state folder
// (<root>/registry/<key>/<subkey>/.../values). Key and value names compare
// without regard to case, as on Windows. Every change is made under one lock
// and replaces the key's values file atomically.
#pragma once

#include "platform/winerror.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Value types, numbered as on Windows.
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;

struct RegistryValue {
    std::string name;
    std::uint32_t type = REG_SZ;
    std::vector<std::string>
        data; // one text; the list for REG_MULTI_SZ; the decimal number for REG_DWORD
};

// Keys are written Windows-style: "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet".
class Registry {
public:
    explicit Registry(std::string root);
    Registry(); // under state::SystemRoot()

    WinError CreateKey(const std::string& key);
    bool KeyExists(const std::string& key) const;
    // Deletes a key that has no subkeys, with its values.
    WinError DeleteKey(const std::string& key);

    WinError SetString(const std::string& key, const std::string& name, const std::string& value,
                       std::uint32_t type = REG_SZ);
    WinError SetDword(const std::string& key, const std::string& name, std::uint32_t value);
    WinError SetMultiString(const std::string& key, const std::string& name,
                            const std::vector<std::string>& value);
    WinError GetString(const std::string& key, const std::string& name, std::string& value) const;
    WinError GetDword(const std::string& key, const std::string& name, std::uint32_t& value) const;
    WinError GetMultiString(const std::string& key, const std::string& name,
                            std::vector<std::string>& value) const;
    WinError DeleteValue(const std::string& key, const std::string& name);
    WinError ListValues(const std::string& key, std::vector<RegistryValue>& values) const;

private:
    WinError KeyFolder(const std::string& key, std::string& folder) const;
    // KeyFolder for a key that exists; FileNotFound when it does not.
    WinError ExistingKeyFolder(const std::string& key, std::string& folder) const;
    WinError SetValue(const std::string& key, RegistryValue value);
    WinError GetValue(const std::string& key, const std::string& name, RegistryValue& value) const;

    std::string root_;
};

} // namespace platform
