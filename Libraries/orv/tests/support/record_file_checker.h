// Checks a record file's keys and storage from the inside: every key's tree is
// sorted with one depth for all leaves and entry counts in range, its entries
// and duplicate chains name live records whose keys match, the entry count of
// each key equals the record count, and the free-page, room and
// deleted-record chains end and stay apart from live pages and records.
#pragma once

#include "orv/file/xfile.h"

#include <cstdint>
#include <string>

namespace orvtest {

struct CheckResult {
    std::string problems;      // empty when the file is sound
    std::uint32_t records = 0; // live records counted in the data pages
};

CheckResult CheckRecordFile(orv::Cxfile* file);

} // namespace orvtest
