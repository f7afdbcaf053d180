/*
 * Checks a registry kept in a folder: keys are created, values of several types are written and
 * read back, and both are deleted again. A key must exist before a value can be set in it, so most
 * tests begin with CreateKey. Key and value names ignore case, and failures come back as Windows
 * error codes. Each test has its own temporary folder, so nothing carries over between them.
 */
#include "platform/registry.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Merovane\\Test";

class RegistryTest : public ::testing::Test {
protected:
    TempFolder dir;
    // Must stay declared after dir: members are initialised in order of declaration, and this one
    // uses the folder's path.
    platform::Registry registry{dir.path()};
};

TEST_F(RegistryTest, ValuesOfEachTypeRoundTrip) {
    ASSERT_EQ(registry.CreateKey(kKey), 0u);
    // The tab, the line feed and the closing backslash must all come back unchanged.
    ASSERT_EQ(registry.SetString(kKey, "Path", "C:\\tab\there\nnext line\\"), 0u);
    ASSERT_EQ(registry.SetString(kKey, "Expand", "%WINDIR%\\x", platform::REG_EXPAND_SZ), 0u);
    ASSERT_EQ(registry.SetDword(kKey, "Types", 7), 0u);
    // The empty string in the middle is an item of its own and must not end the list.
    ASSERT_EQ(registry.SetMultiString(kKey, "List", {"a", "", "b\tc"}), 0u);
    ASSERT_EQ(registry.SetMultiString(kKey, "Empty", {}), 0u);
    std::string text;
    std::uint32_t number = 0;
    std::vector<std::string> list{"junk"};
    EXPECT_EQ(registry.GetString(kKey, "path", text), 0u); // names ignore case
    EXPECT_EQ(text, "C:\\tab\there\nnext line\\");
    EXPECT_EQ(registry.GetString(kKey, "Expand", text), 0u);
    EXPECT_EQ(text, "%WINDIR%\\x");
    EXPECT_EQ(registry.GetDword(kKey, "Types", number), 0u);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(registry.GetMultiString(kKey, "List", list), 0u);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b\tc"}));
    EXPECT_EQ(registry.GetMultiString(kKey, "Empty", list), 0u);
    EXPECT_TRUE(list.empty());
    // The value exists but is a string, so the answer differs from that for a missing one.
    EXPECT_EQ(registry.GetDword(kKey, "Path", number), platform::winerr::InvalidData);
    EXPECT_EQ(registry.GetString(kKey, "Missing", text), platform::winerr::FileNotFound);

    // Replacing a value keeps one value of that name.
    ASSERT_EQ(registry.SetDword(kKey, "TYPES", 3), 0u);
    std::vector<platform::RegistryValue> values;
    ASSERT_EQ(registry.ListValues(kKey, values), 0u);
    // Path, Expand, Types, List and Empty make five; a sixth would mean that TYPES was stored
    // beside Types.
    EXPECT_EQ(values.size(), 5u);
}

TEST_F(RegistryTest, KeysIgnoreCaseAndDeleteOnlyWithoutSubkeys) {
    // Creating the subkey also creates kKey and the keys above it.
    ASSERT_EQ(registry.CreateKey(kKey + "\\Sub"), 0u);
    EXPECT_TRUE(registry.KeyExists("hkey_local_machine\\software\\MEROVANE\\test"));
    ASSERT_EQ(registry.SetString(kKey, "v", "1"), 0u);
    EXPECT_EQ(registry.DeleteKey(kKey), platform::winerr::AccessDenied); // has a subkey
    std::string text;
    EXPECT_EQ(registry.GetString(kKey, "v", text), 0u); // and keeps its values
    EXPECT_EQ(registry.DeleteKey(kKey + "\\Sub"), 0u);
    EXPECT_EQ(registry.DeleteKey(kKey), 0u);
    EXPECT_FALSE(registry.KeyExists(kKey));
    // Setting a value does not bring a deleted key back.
    EXPECT_EQ(registry.SetString(kKey, "v", "1"), platform::winerr::FileNotFound);
}

TEST_F(RegistryTest, DeleteValue) {
    ASSERT_EQ(registry.CreateKey(kKey), 0u);
    ASSERT_EQ(registry.SetString(kKey, "a", "1"), 0u);
    ASSERT_EQ(registry.SetString(kKey, "b", "2"), 0u);
    EXPECT_EQ(registry.DeleteValue(kKey, "A"), 0u);
    EXPECT_EQ(registry.DeleteValue(kKey, "a"), platform::winerr::FileNotFound);
    std::string text;
    EXPECT_EQ(registry.GetString(kKey, "b", text), 0u);
    EXPECT_EQ(text, "2");
}

TEST_F(RegistryTest, NewKeyHasNoValuesAndAMissingKeyIsNotFound) {
    ASSERT_EQ(registry.CreateKey(kKey), 0u);
    std::string text;
    EXPECT_EQ(registry.GetString(kKey, "a", text), platform::winerr::FileNotFound);
    EXPECT_EQ(registry.DeleteValue(kKey, "a"), platform::winerr::FileNotFound);
    // Starts with one entry, so that the empty result shows the list was cleared.
    std::vector<platform::RegistryValue> values{platform::RegistryValue{}};
    EXPECT_EQ(registry.ListValues(kKey, values), 0u);
    EXPECT_TRUE(values.empty());

    const std::string missing = kKey + "\\Missing";
    EXPECT_EQ(registry.GetString(missing, "a", text), platform::winerr::FileNotFound);
    EXPECT_EQ(registry.DeleteValue(missing, "a"), platform::winerr::FileNotFound);
    EXPECT_EQ(registry.ListValues(missing, values), platform::winerr::FileNotFound);
    EXPECT_EQ(registry.SetString(missing, "a", "1"), platform::winerr::FileNotFound);
}

TEST_F(RegistryTest, KeyNamesCannotLeaveTheRegistryFolder) {
    // Refused are names with no component at all, components that begin with a dot, and a slash
    // inside a component.
    for (const std::string key : {"", "\\", "HKLM\\..\\..\\etc", "HKLM\\.values", "HKLM\\a/b"})
        EXPECT_EQ(registry.CreateKey(key), platform::winerr::InvalidParameter) << key;
}

} // namespace
