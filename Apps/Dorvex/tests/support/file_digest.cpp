/*
 * Reads a file whole into a string, or hashes it with CSha1, whose Final comes after the data and
 * before the report.
 */
#include "support/file_digest.h"

#include "sha1.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    // An empty or unopened file puts nothing into the stream, and the result is then an empty
    // string.
    bytes << in.rdbuf();
    return bytes.str();
}

std::string FileSha1(const std::filesystem::path& path) {
    CSha1 sha;
    EXPECT_TRUE(sha.HashFile(path.string())) << path;
    sha.Final();
    char report[CSha1::kReportSize];
    sha.ReportHash(report);
    return report;
}
