// What Python's standard email package reads from composed messages
// (mail_check.py, run by the system's Python), and the SHA-1 its report gives
// for each part's decoded body.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// One report per message, in one run of mail_check.py; the messages are
// written into folder first. A run that fails fails the test.
std::vector<std::string> PythonMailViews(const std::filesystem::path& folder,
                                         const std::vector<std::string>& messages);

// The SHA-1 of the bytes as 40 upper-case hexadecimal digits.
std::string Sha1Hex(const std::string& bytes);
