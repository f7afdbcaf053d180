/*
 * Builds a company's system file in memory, laying the online-id record over a string of blanks at
 * its fixed offset, and writes it in one go.
 */
#include "support/company_files.h"

#include "system_file.h"

#include <fstream>

void WriteCompanySystemFile(const std::filesystem::path& root, int company,
                            const std::string& id_field, const std::string& credential) {
    const std::filesystem::path folder = root / ("VOZe" + std::to_string(company));
    std::filesystem::create_directories(folder);
    std::string bytes(kOnlineIdRecordOffset + kOnlineIdRecordSize, ' ');
    // This takes out exactly kOnlineIdRecordSize blanks, so the file keeps its length only if the
    // two values together have that size.
    bytes.replace(kOnlineIdRecordOffset, kOnlineIdRecordSize, id_field + credential);
    std::ofstream(folder / kSystemFileName, std::ios::binary) << bytes;
}
