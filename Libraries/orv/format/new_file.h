// The pages of a new record file, built from its file definition: page 0 the
// header, pages 1 .. k one empty root index page per key in key order, page
// k + 1 the first (empty) data page.
#pragma once

#include "orv/format/file_definition.h"
#include "orv/os/status.h"

#include <cstdint>
#include <vector>

namespace orv::format {

// Checks the definition against the creation limits and, when it passes,
// fills `image` with the file's first k + 2 pages, page after page. The keys
// are read from the flat segment entries: a key ends at the first entry
// without the "more" bit (kSegMore); entries after the last key are ignored. `crc` is
// true when the creating process writes CRCs: the file flags then carry bit
// 15 and every page is stamped with its CRC; otherwise bit 15 is cleared (the
// pages carry no CRCs) and the stamps are 0, or 0x8000 on the data page.
//
// Answers, before anything is produced (`image` is left empty):
//   InvalidValue (209)       page size outside 512..4096 in steps of 512, segment
//                            entries that end before the key count has, or a
//                            segment at position 0;
//   SegmentFlagsDiffer (45)  a segment's flags differ from its key's first in a bit other than 4;
//   TooManySegments (26)     more segments than the page size allows (8, 23, 24);
//   KeyTooLong (21)          a key longer than 256 bytes;
//   SlotTooLarge (28)        a slot larger than page size - 6;
//   OutOfMemory (101)        no memory for the pages.
// The first three are found segment by segment in key order, so a definition
// with several faults answers the first one met.
Status BuildNewFileLayout(const FileDefinition& def, bool crc, std::vector<std::uint8_t>* image);

} // namespace orv::format
