/*
 * Writes messages to files, has one Python run report on them all, and cuts its output into one
 * text per message; a separate helper hashes bytes so that a test can compare them with the
 * reported digests.
 */
#include "support/mail_check.h"

#include "sha1.h"
#include "support/child_process.h"

#include <fstream>
#include <gtest/gtest.h>

std::vector<std::string> PythonMailViews(const std::filesystem::path& folder,
                                         const std::vector<std::string>& messages) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(MEROVANE_SOURCE_DIR) +
                                         "/Apps/Dorvex/tests/support/mail_check.py"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        argv.push_back((folder / ("message" + std::to_string(i) + ".eml")).string());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Python reads it.
        std::ofstream(argv.back(), std::ios::binary) << messages[i];
    }
    std::string output;
    EXPECT_EQ(RunProgram(argv, &output), 0) << output;
    std::vector<std::string> views;
    // "==\n" stands between reports, not after the last: "A==\nB" gives "A" and "B", while a
    // trailing separator would add an empty report.
    for (std::size_t at = 0; at <= output.size();) {
        std::size_t end = output.find("==\n", at);
        if (end == std::string::npos)
            end = output.size();
        views.push_back(output.substr(at, end - at));
        at = end + 3;
    }
    EXPECT_EQ(views.size(), messages.size()) << output;
    // The count is forced even after a mismatch, so a caller can index by message.
    views.resize(messages.size());
    return views;
}

std::string Sha1Hex(const std::string& bytes) {
    CSha1 sha1;
    sha1.Update(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    sha1.Final();
    char report[CSha1::kReportSize];
    sha1.ReportHash(report);
    return report;
}
