// Company folders for the tests: VOZe<n> below a root folder, each with the
// system file that holds the company's online-id record.
#pragma once

#include <filesystem>
#include <string>

// Writes root/VOZe<company>/QZLD001.VQD: blanks up to the online-id record,
// then the 8-byte id field and the 8-byte credential.
void WriteCompanySystemFile(const std::filesystem::path& root, int company,
                            const std::string& id_field, const std::string& credential);
