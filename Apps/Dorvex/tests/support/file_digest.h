// Files as the update tests look at them: their bytes, and their SHA-1 as the
// update check reports it.
#pragma once

#include <filesystem>
#include <string>

// The whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);

// The file's SHA-1 as 40 upper-case hexadecimal digits (the test fails when
// the file cannot be hashed).
std::string FileSha1(const std::filesystem::path& path);
