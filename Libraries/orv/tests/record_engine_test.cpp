/*
 * Drives the record engine through Cxfile on real files in a temporary directory and judges it by
 * returned statuses, by the handle's position and by the bytes on disk. The fixture holds one open
 * file and one handle, and calls build on each other through that handle: a read or insert leaves
 * it on a record, and a following read-next, Update or Delete starts from there. Tests that damage
 * or prepare pages close the file, change its image and open it again, so that the engine meets
 * the changed bytes. A structural checker walks the open file after changes to confirm that
 * indexes, chains and counts still agree.
 */
#include "orv/file/compression_pool.h"
#include "orv/file/key_index.h"
#include "orv/file/record_storage.h"
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/bytes.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/record_address.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/definition_builder.h"
#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orv;
using orvtest::ReadWholeFile;
using orvtest::WriteWholeFile;
using Bytes = std::vector<std::uint8_t>;

using orvtest::Definition;
using orvtest::Key;
using orvtest::Seg;

// A 4-byte big-endian number: keys that sort like the numbers.
void PutBE(std::uint8_t* p, std::uint32_t v) {
    // Index keys are compared byte by byte from the left. With the high byte first, 255 (00 00 00
    // FF) sorts before 256 (00 00 01 00); with the low byte first it would sort after it.
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t GetBE(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a plain uint8_t becomes a signed int and a
    // value of 0x80 or more shifted by 24 would not fit it.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Holds the state the tests share: path_ names the file that Create and Open work on, and h_ and
// f_ belong together, f_ being null whenever no file is open. A test may point path_ at a new
// name, but only after Close, since the open file would otherwise be lost.
class RecordEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        // Waits that go through this hook return at once, so no test is slowed down by them.
        platform::set_sleep_function([](std::uint32_t) {});
        path_ = dir_.file("table.orv");
    }
    void TearDown() override {
        // A test may already have closed its file, which leaves f_ null. After the release the
        // file manager must know no file, so a handle left open by one test is noticed here and
        // not in the next one.
        if (f_)
            f_->Release(&h_);
        f_ = nullptr;
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
    void Create(const FileDefinition& def) {
        std::string text;
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, &text), status::Ok) << text;
        Open();
    }
    void Open() {
        std::string text;
        ASSERT_EQ(Cxfile::OpenLocal(&h_, path_, kDefaultHandleOpenMode, &text, nullptr, &f_),
                  status::Ok)
            << text;
    }
    // Clearing f_ keeps TearDown from releasing the same handle a second time.
    void Close() {
        f_->Release(&h_);
        f_ = nullptr;
    }
    // After a successful insert h_.position.current is the new record's address, which many tests
    // store for later reads and deletes. The key number chooses the key the handle is positioned
    // on.
    Status Insert(const Bytes& r, std::uint16_t key = 0) {
        return f_->Insert(&h_, r.data(), static_cast<std::uint16_t>(r.size()), key, false);
    }
    // With a record in from, the search key is taken from that record; without one, the search
    // starts from the key the handle already holds. The result is written even when the read
    // fails, so callers must look at the status first.
    Status Read(std::uint16_t key, int mode, Bytes* out, const Bytes* from = nullptr) {
        // The engine takes the search key from the same buffer it writes the record to, so the
        // probe has to be copied in before the call. 8192 bytes exceed the longest record used
        // here, 5000.
        Bytes buf(from ? *from : Bytes{});
        buf.resize(8192);
        std::uint16_t length = 0;
        Status s = f_->ReadByKey(&h_, key, buf.data(), static_cast<std::uint16_t>(buf.size()),
                                 &length, from != nullptr, 0, mode);
        // The engine reports the record's full length even when the buffer is shorter, so the copy
        // is limited to what the buffer holds.
        if (out)
            out->assign(buf.begin(), buf.begin() + std::min<std::size_t>(length, buf.size()));
        return s;
    }
    // Also refreshes the handle's next and previous addresses for the key number set in the
    // handle, which Scan relies on to follow a chain.
    Status ReadAt(std::uint32_t address, Bytes* out) {
        Bytes buf(8192);
        std::uint16_t length = 0;
        Status s = f_->ReadByAddress(&h_, &length, buf.data(),
                                     static_cast<std::uint16_t>(buf.size()), address, 0);
        if (out)
            out->assign(buf.begin(), buf.begin() + std::min<std::size_t>(length, buf.size()));
        return s;
    }
    void ExpectClean() {
        const orvtest::CheckResult r = orvtest::CheckRecordFile(f_);
        EXPECT_EQ(r.problems, "");
    }
    std::uint32_t Count() {
        std::uint32_t n = 0;
        EXPECT_EQ(f_->RecordCount(&h_, &n), status::Ok);
        return n;
    }
    // All records walking key k forward (mode 12 then 4) or backward (10 then 2).
    std::vector<Bytes> Scan(std::uint16_t key, bool forward) {
        std::vector<Bytes> out;
        Bytes r;
        Status s = Read(key, forward ? 12 : 10, &r);
        while (s == status::Ok) {
            out.push_back(r);
            // Within a chain of equal keys the handle walks the links.
            while (true) {
                const std::uint32_t a = forward ? h_.position.next : h_.position.previous;
                if (a == kNoAddress)
                    break;
                EXPECT_EQ(ReadAt(a, &r), status::Ok);
                out.push_back(r);
            }
            // Every record of the chain just walked has the same key value, so this step goes on
            // to the neighbouring value.
            s = Read(key, forward ? 4 : 2, &r);
        }
        // Any other status would also end the loop, and a scan cut short by an error must not pass
        // for a complete one.
        EXPECT_EQ(s, status::EndOfFile);
        return out;
    }
    // The numbers of all records in storage order (slot after slot).
    std::vector<std::uint32_t> StorageOrder() {
        Bytes got;
        std::vector<std::uint32_t> order;
        // The handle must carry the storage-order number before the walk starts, because it may
        // still be positioned on an ordinary key.
        h_.position.pos.keyNumber = kStorageOrder;
        Status s = Read(kStorageOrder, 12, &got);
        while (s == status::Ok) {
            order.push_back(GetBE(got.data()));
            s = Read(kStorageOrder, 4, &got);
        }
        EXPECT_EQ(s, status::EndOfFile);
        return order;
    }
    // The contents follow from the number alone: Record(1) has 11 at offset 4 and 12 at offset 5,
    // Record(2) has 18 and 19. The same call therefore serves as the record to insert, as the
    // probe to search with and as the expected result. A longer record begins with the bytes of a
    // shorter one.
    Bytes Record(std::uint32_t n, std::size_t size = 16) {
        Bytes r(size, 0);
        PutBE(r.data(), n);
        for (std::size_t i = 4; i < size; ++i)
            r[i] = static_cast<std::uint8_t>(n * 7 + i);
        return r;
    }

    orvtest::TempDir dir_;
    std::string path_;
    Cfilehandle h_;
    Cxfile* f_ = nullptr;
};

TEST_F(RecordEngineTest, ReadModesOverASmallKeySet) {
    // The arguments are record length, page size, file flags and the keys. Each key is a list of
    // segments, given as position counted from 1, length and segment flags; here one key covers
    // the first four bytes.
    Create(Definition(16, 512, 0, {{{1, 4, 0}}}));
    for (std::uint32_t k : {20u, 40u, 10u, 50u, 30u})
        ASSERT_EQ(Insert(Record(k)), status::Ok);
    // The file holds 10 to 50 in steps of ten. Searching for the missing 35 shows the modes apart:
    // 1 finds nothing, 2 (below) and 3 (at or below) give 30, 4 (above) and 5 (at or above) give
    // 40. For the present 30, mode 2 gives 20 and mode 4 gives 40. Modes 12 and 10 take the first
    // and last record whatever key is passed.
    struct Case {
        int mode;
        std::uint32_t key; // searched
        Status expect;
        std::uint32_t found;
    } cases[] = {
        {1, 30, status::Ok, 30},       {1, 35, status::KeyNotFound, 0}, {2, 30, status::Ok, 20},
        {2, 10, status::EndOfFile, 0}, {2, 35, status::Ok, 30},         {4, 30, status::Ok, 40},
        {4, 50, status::EndOfFile, 0}, {4, 5, status::Ok, 10},          {3, 30, status::Ok, 30},
        {3, 35, status::Ok, 30},       {3, 5, status::EndOfFile, 0},    {5, 30, status::Ok, 30},
        {5, 35, status::Ok, 40},       {5, 55, status::EndOfFile, 0},   {12, 0, status::Ok, 10},
        {10, 0, status::Ok, 50},
    };
    for (const Case& c : cases) {
        const Bytes probe = Record(c.key);
        Bytes got;
        EXPECT_EQ(Read(0, c.mode, &got, &probe), c.expect) << c.mode << " " << c.key;
        if (c.expect == status::Ok) {
            ASSERT_EQ(got.size(), 16u);
            EXPECT_EQ(GetBE(got.data()), c.found) << c.mode << " " << c.key;
            EXPECT_EQ(got, Record(c.found));
            EXPECT_EQ(h_.position.pos.keyNumber, 0);
            // The handle must hold the key that was found, not the one searched for, because a
            // later read-next starts from it.
            EXPECT_EQ(GetBE(h_.position.pos.Key()), c.found);
            EXPECT_NE(h_.position.current, kNoAddress);
        }
    }
    // Next from the handle's own key walks the file.
    Bytes got;
    // No probe is passed from here on, so each step depends on the key the previous read left in
    // the handle.
    ASSERT_EQ(Read(0, 12, &got), status::Ok);
    std::vector<std::uint32_t> walked{GetBE(got.data())};
    while (Read(0, 4, &got) == status::Ok)
        walked.push_back(GetBE(got.data()));
    EXPECT_EQ(walked, (std::vector<std::uint32_t>{10, 20, 30, 40, 50}));
    std::uint16_t length = 0;
    // The read that ended the loop also wrote to got and may have shortened it; the direct call
    // below needs room for 16 bytes.
    got.resize(16);
    EXPECT_EQ(f_->ReadByKey(&h_, 1, got.data(), 16, &length, false, 0, 1), status::BadKeyNumber);
    ExpectClean();
}

// An exact search that fails answers KeyNotFound, whereas a search in a direction answers
// EndOfFile. An empty file must keep that difference.
TEST_F(RecordEngineTest, EmptyFileAnswersEndOfFileAndNotFound) {
    Create(Definition(16, 512, 0, {{{1, 4, 0}}}));
    const Bytes probe = Record(1);
    EXPECT_EQ(Read(0, 12, nullptr), status::EndOfFile);
    EXPECT_EQ(Read(0, 10, nullptr), status::EndOfFile);
    EXPECT_EQ(Read(0, 1, nullptr, &probe), status::KeyNotFound);
    EXPECT_EQ(Read(0, 4, nullptr, &probe), status::EndOfFile);
    EXPECT_EQ(Read(kStorageOrder, 12, nullptr), status::EndOfFile);
    ExpectClean();
}

// Inserting in ascending, descending and random order splits pages the same
// way enough to give identical scans; deleting everything merges back to an
// empty root, and the freed pages serve later splits before the file grows.
TEST_F(RecordEngineTest, SplitsAndMergesInEveryInsertOrder) {
    const std::uint32_t n = 600;
    std::vector<std::uint32_t> ascending(n);
    // The keys are 1, 4, 7 and so on up to 1798.
    for (std::uint32_t i = 0; i < n; ++i)
        ascending[i] = i * 3 + 1;
    std::vector<std::uint32_t> descending(ascending.rbegin(), ascending.rend());
    std::vector<std::uint32_t> random = ascending;
    // The fixed seed gives the same shuffled order on every run, so a failure can be repeated.
    std::shuffle(random.begin(), random.end(), std::mt19937(7));
    std::vector<Bytes> expected;
    for (std::uint32_t k : ascending)
        expected.push_back(Record(k, 40));
    int variant = 0;
    for (const auto* order : {&ascending, &descending, &random}) {
        SCOPED_TRACE(variant);
        path_ = dir_.file("order" + std::to_string(variant++) + ".orv");
        // 40-byte records, an 8-byte key: 41 entries per 512-byte page.
        Create(Definition(40, 512, 0, {{{1, 4, 0}, {9, 4, 0}}}));
        for (std::uint32_t k : *order)
            ASSERT_EQ(Insert(Record(k, 40)), status::Ok) << k;
        ExpectClean();
        EXPECT_EQ(Scan(0, true), expected);
        // The backward walk uses the previous direction from the last key down. Reversed, it has
        // to equal the forward walk, which shows that both directions pass through the same
        // entries.
        std::vector<Bytes> backward = Scan(0, false);
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward, expected);
        for (std::uint32_t k : *order) {
            const Bytes probe = Record(k, 40);
            // The search leaves the address of the record in the handle, and Delete takes it from
            // there.
            ASSERT_EQ(Read(0, 1, nullptr, &probe), status::Ok);
            ASSERT_EQ(f_->Delete(&h_, h_.position.current, false), status::Ok) << k;
            // The checker goes through the whole file, so it runs only at the six keys that are
            // multiples of 97: 97, 388, 679, 970, 1261 and 1552.
            if (k % 97 == 0)
                ExpectClean();
        }
        ExpectClean();
        EXPECT_EQ(Count(), 0u);
        EXPECT_EQ(Read(0, 12, nullptr), status::EndOfFile);
        std::uint8_t header[512];
        std::string image = ReadWholeFile(path_);
        std::memcpy(header, image.data(), 512);
        // The page count is noted while the tree is empty. If the second round of inserts took new
        // pages and left the free ones unused, the count afterwards would be higher.
        const std::uint32_t pages = format::HeaderPage(header).PageCount();
        EXPECT_NE(format::HeaderPage(header).FreePageHead(), format::kNoPage);
        // Insert again: the tree's pages come from the free-page chain.
        for (std::uint32_t k : *order)
            ASSERT_EQ(Insert(Record(k, 40)), status::Ok);
        image = ReadWholeFile(path_);
        std::memcpy(header, image.data(), 512);
        EXPECT_EQ(format::HeaderPage(header).PageCount(), pages);
        ExpectClean();
        Close();
    }
}

TEST_F(RecordEngineTest, MPlusOneKeysMakeARootWithTwoLeaves) {
    Create(Definition(16, 512, 0, {{{1, 4, 0}}}));
    const std::uint16_t m = f_->Keys()[0].entriesPerPage; // (512 - 12) / 12 = 41
    ASSERT_EQ(m, 41);
    // The loop runs to m inclusive, which makes 42 inserts. The first 41 fill the root page
    // exactly and the last one forces it to split.
    for (std::uint32_t k = 0; k <= m; ++k)
        ASSERT_EQ(Insert(Record(k)), status::Ok);
    // The header buffer and the page are looked at between BeginRead and EndRead; the pointers
    // into them are not used after that.
    ASSERT_EQ(f_->BeginRead(), status::Ok);
    format::HeaderPage h(f_->HeaderBuffer()->Data());
    const std::uint32_t root = h.Descriptor(0).Root();
    CPageBuffer* b = nullptr;
    ASSERT_EQ(f_->GetPage(root, &b), status::Ok);
    format::IndexPage ip(b->Data(), f_->Keys()[0].entrySize, 4);
    // An index page with n entries has n + 1 children: one to the left of each entry and the right
    // child of the page. One entry in the root therefore means two leaves, which share the other
    // 41 keys. The descriptor counts the entries of the whole tree, 42.
    EXPECT_EQ(ip.Count(), 1);
    EXPECT_NE(ip.RightChild(), format::kNoPage);
    EXPECT_NE(ip.Entry(0).LeftChild(), format::kNoPage);
    EXPECT_EQ(h.Descriptor(0).EntryCount(), m + 1u);
    f_->EndRead();
    ExpectClean();
}

TEST_F(RecordEngineTest, DuplicatesKeepInsertionOrderAndSurviveDeletes) {
    // Key 0 unique, key 1 with duplicates on the byte at position 5.
    Create(Definition(16, 512, 0, {{{1, 4, 0}}, {{5, 1, kSegDuplicates}}}));
    // Offset 4 is position 5, the byte that key 1 is built from. Setting it puts the record into a
    // chosen group while key 0 stays unique.
    auto rec = [&](std::uint32_t id, std::uint8_t group) {
        Bytes r = Record(id);
        r[4] = group;
        return r;
    };
    std::map<std::uint32_t, std::uint32_t> address;
    for (std::uint32_t id = 1; id <= 5; ++id) {
        ASSERT_EQ(Insert(rec(id, 7), 0), status::Ok);
        address[id] = h_.position.current;
    }
    ASSERT_EQ(Insert(rec(9, 3)), status::Ok);
    address[9] = h_.position.current;
    ASSERT_EQ(Insert(rec(8, 9)), status::Ok);
    address[8] = h_.position.current;
    auto ids = [&](bool forward) {
        std::vector<std::uint32_t> out;
        for (const Bytes& r : Scan(1, forward))
            out.push_back(GetBE(r.data()));
        return out;
    };
    // The groups sort as 3, 7, 9, which puts record 9 first and record 8 last although both were
    // inserted after the others. Within group 7 the order is that of insertion.
    EXPECT_EQ(ids(true), (std::vector<std::uint32_t>{9, 1, 2, 3, 4, 5, 8}));
    EXPECT_EQ(ids(false), (std::vector<std::uint32_t>{8, 5, 4, 3, 2, 1, 9}));
    // First, middle, last of the chain; then the only record of a value.
    for (std::uint32_t id : {1u, 3u, 5u, 9u}) {
        ASSERT_EQ(f_->Delete(&h_, address[id], false), status::Ok) << id;
        ExpectClean();
    }
    EXPECT_EQ(ids(true), (std::vector<std::uint32_t>{2, 4, 8}));
    EXPECT_EQ(ids(false), (std::vector<std::uint32_t>{8, 4, 2}));
    // Reading by address on the duplicate key gives the chain neighbours.
    h_.position.pos.keyNumber = 1;
    Bytes got;
    ASSERT_EQ(ReadAt(address[2], &got), status::Ok);
    EXPECT_EQ(h_.position.previous, kNoAddress);
    EXPECT_EQ(h_.position.next, address[4]);
    // Group 1 would be a new value for key 1, but the number 2 is taken in key 0. The check and
    // the count afterwards show that the refused insert left no entry behind in either index.
    EXPECT_EQ(Insert(rec(2, 1)), status::DuplicateKey); // key 0 has no duplicates
    ExpectClean();
    EXPECT_EQ(Count(), 3u);
}

TEST_F(RecordEngineTest, KeyOf256BytesWorksAnd257IsRefused) {
    // The two segments follow each other directly and add up to 200 + 56 = 256 bytes, the longest
    // key allowed.
    Create(Definition(300, 4096, 0, {{{1, 200, 0}, {201, 56, 0}}}));
    std::vector<Bytes> records;
    for (std::uint32_t i = 0; i < 60; ++i) {
        Bytes r(300, static_cast<std::uint8_t>(i));
        PutBE(r.data() + 252, i); // the key's last bytes differ
        // The first byte runs 0, 1, 2, 0 and so on, so the records do not arrive in key order:
        // record 3 sorts before record 1.
        r[0] = static_cast<std::uint8_t>(i % 3);
        records.push_back(r);
        ASSERT_EQ(Insert(r), status::Ok);
    }
    ExpectClean();
    for (const Bytes& r : records) {
        Bytes got;
        ASSERT_EQ(Read(0, 1, &got, &r), status::Ok);
        EXPECT_EQ(got, r);
        EXPECT_EQ(h_.position.pos.KeyLength(), 256);
    }
    Close();
    std::string text;
    EXPECT_EQ(Cxfile::CreateLocal(dir_.file("long.orv"),
                                  Definition(300, 4096, 0, {{{1, 200, 0}, {201, 57, 0}}}), 3,
                                  &text),
              status::KeyTooLong);
    // A key table entry that says 257 bytes gives 21 on every key build.
    CKeyAdmin key;
    key.keyLength = 257;
    key.segmentCount = 1;
    key.segmentLength[0] = 257;
    Bytes record(300, 1), out(300);
    EXPECT_EQ(CKeyIndex::BuildKey(key, record.data(), record.size(), out.data()),
              status::KeyTooLong);
}

TEST_F(RecordEngineTest, ShortRecordsAreZeroPadded) {
    Create(Definition(32, 512, 0, {{{1, 4, 0}, {29, 4, 0}}}));
    // The second segment covers positions 29 to 32, far behind these six bytes. The key is
    // therefore built from the padding, and the probe finds the record because it has zeros there
    // too.
    const Bytes shortRecord = {0, 0, 0, 5, 1, 2};
    ASSERT_EQ(Insert(shortRecord), status::Ok);
    Bytes probe(32, 0);
    probe[3] = 5;
    Bytes got;
    ASSERT_EQ(Read(0, 1, &got, &probe), status::Ok);
    Bytes expect(32, 0);
    std::copy(shortRecord.begin(), shortRecord.end(), expect.begin());
    EXPECT_EQ(got, expect);
    ExpectClean();
}

// A plain record whose bytes from offset 4 on are all zero would be stored as a
// slot indistinguishable from a free one; it is refused and the file is left as
// it was. An all-zero record and any record with a later non-zero byte work.
TEST_F(RecordEngineTest, RecordsThatWouldLookLikeFreeSlotsAreRefused) {
    struct Case {
        Bytes record;
        Status insert;
    };
    const Case cases[] = {
        {{'A', 'B', 'C', 'D'}, status::InvalidValue},
        {{'A', 'B', 'C', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, status::InvalidValue},
        {{0, 0, 0, 1}, status::InvalidValue},
        {{0, 0, 0, 0}, status::Ok},
        {{'A', 'B', 'C', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, status::Ok},
        {{'A', 'B', 'C', 'F', 1}, status::Ok},
    };
    Create(Definition(16, 512, 0, {{{1, 4, 0}}}));
    for (const Case& c : cases) {
        // Comparing the whole file shows that a refused insert changes neither a slot nor a
        // counter in the header.
        const std::string before = ReadWholeFile(path_);
        ASSERT_EQ(Insert(c.record), c.insert) << c.record.size();
        if (c.insert != status::Ok) {
            EXPECT_EQ(ReadWholeFile(path_), before);
            continue;
        }
        // The probe needs only the four key bytes. The expected record is the inserted one filled
        // up with zeros to the fixed length of 16.
        Bytes probe(16, 0), got;
        std::copy(c.record.begin(), c.record.begin() + 4, probe.begin());
        ASSERT_EQ(Read(0, 1, &got, &probe), status::Ok);
        Bytes expect(16, 0);
        std::copy(c.record.begin(), c.record.end(), expect.begin());
        EXPECT_EQ(got, expect);
    }
    // An update that would leave such a record is refused too.
    Bytes probe = {'A', 'B', 'C', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, got;
    // The read puts the handle on the record whose only byte after the key is 1. The update passes
    // four bytes and keeps the key, so the refusal comes from the zeros that would follow and not
    // from a changed key.
    ASSERT_EQ(Read(0, 1, &got, &probe), status::Ok);
    EXPECT_EQ(f_->Update(&h_, probe.data(), 4, 0, false), status::InvalidValue);
    // The three cases marked Ok are the only records in the file.
    EXPECT_EQ(Count(), 3u);
    ExpectClean();
    // With a duplicates key the links keep every slot occupied.
    Close();
    // The same path is used again for a file with another definition, so the old file is removed
    // first.
    std::remove(path_.c_str());
    Create(Definition(16, 512, 0, {{{1, 4, kSegDuplicates}}}));
    EXPECT_EQ(Insert({'A', 'B', 'C', 'D'}), status::Ok);
    ExpectClean();
}

TEST_F(RecordEngineTest, KeyOnlyFiles) {
    Create(Definition(8, 512, format::kFileKeyOnly, {{{1, 8, 0}}}));
    for (std::uint32_t k : {30u, 10u, 20u}) {
        Bytes r(8, 0);
        // The number goes into the low half of the 8-byte key and the high half stays zero, so the
        // keys still sort like the numbers.
        PutBE(r.data() + 4, k);
        ASSERT_EQ(Insert(r), status::Ok);
    }
    EXPECT_EQ(Count(), 3u);
    Bytes probe(8, 0);
    PutBE(probe.data() + 4, 10);
    Bytes got;
    ASSERT_EQ(Read(0, 1, &got, &probe), status::Ok);
    EXPECT_EQ(got, probe);
    // There is no data record behind an index entry in such a file, so there is no address to
    // report, and reading by address below is not supported. The following reads work from the key
    // in the handle alone.
    EXPECT_EQ(h_.position.current, kNoAddress);
    ASSERT_EQ(Read(0, 4, &got), status::Ok);
    EXPECT_EQ(GetBE(got.data() + 4), 20u);
    ASSERT_EQ(Read(0, 4, &got), status::Ok);
    EXPECT_EQ(GetBE(got.data() + 4), 30u);
    EXPECT_EQ(Read(0, 4, &got), status::EndOfFile);
    EXPECT_EQ(Insert(probe), status::DuplicateKey);
    EXPECT_EQ(ReadAt(1234, &got), status::NotSupported);
    ExpectClean();
}

TEST_F(RecordEngineTest, DeletedSlotsAreReusedAndPagesHoldWholeSlots) {
    Create(Definition(100, 512, 0, {{{1, 4, 0}}}));
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t k = 0; k < 6; ++k) {
        ASSERT_EQ(Insert(Record(k, 100)), status::Ok);
        addresses.push_back(h_.position.current);
    }
    format::SlotPosition first, sixth;
    ASSERT_EQ(format::DecodeAddress(addresses[0], 512, 100, &first), status::Ok);
    ASSERT_EQ(format::DecodeAddress(addresses[5], 512, 100, &sixth), status::Ok);
    // Slots start behind a 6-byte page head. Five slots of 100 bytes end at 506 and a sixth would
    // end at 606, past the 512 bytes of the page, so the sixth record opens the next page at
    // offset 6. The bytes left over are not used for part of a record.
    EXPECT_EQ(first.offset, 6);
    EXPECT_EQ(sixth.page, first.page + 1); // five 100-byte slots per page
    EXPECT_EQ(sixth.offset, 6);
    auto freeBytes = [&] {
        const std::string image = ReadWholeFile(path_);
        return format::GetU16(reinterpret_cast<const std::uint8_t*>(image.data()) +
                              format::header::kFreeBytes);
    };
    // An unchanged count of free bytes shows that the insert took the deleted slot and no fresh
    // space from the current data page.
    const std::uint16_t before = freeBytes();
    ASSERT_EQ(f_->Delete(&h_, addresses[2], false), status::Ok);
    ASSERT_EQ(Insert(Record(77, 100)), status::Ok);
    EXPECT_EQ(h_.position.current, addresses[2]);
    EXPECT_EQ(freeBytes(), before);
    ExpectClean();
    // Storage order walks the slots.
    const std::vector<std::uint32_t> order = StorageOrder();
    // Record 77 comes out in the place of record 2, because this order follows the slots and not
    // the keys.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 77, 3, 4, 5}));
}

// Opened for recovery, a storage-order walk covers every page the file on disk
// holds, even when the header's page count has been damaged.
TEST_F(RecordEngineTest, RecoveryWalksThePagesOnDiskInStorageOrder) {
    Create(Definition(100, 512, 0, {{{1, 4, 0}}}));
    for (std::uint32_t k = 0; k < 8; ++k)
        ASSERT_EQ(Insert(Record(k, 100)), status::Ok); // five slots a page: two data pages
    Close();
    std::string image = ReadWholeFile(path_);
    format::HeaderPage header(reinterpret_cast<std::uint8_t*>(image.data()));
    // The file is header, root and two data pages. With the count one lower, the last data page,
    // which holds records 5, 6 and 7, seems to lie beyond the end.
    header.SetPageCount(header.PageCount() - 1);
    WriteWholeFile(path_, image);
    std::string text;
    // With the recovery flag the size of the file on disk decides how far the walk goes, so the
    // hidden page is read as well.
    ASSERT_EQ(Cxfile::OpenLocal(&h_, path_, kDefaultHandleOpenMode | kOpenRecovery, &text,
                                nullptr, &f_),
              status::Ok)
        << text;
    const std::vector<std::uint32_t> order = StorageOrder();
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(RecordEngineTest, VariableRecordsChainOverSeveralPagesAndShrinkByUpdate) {
    Create(Definition(20, 1024, format::kFileVariable, {{{1, 4, 0}}}));
    Bytes big(5000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    PutBE(big.data(), 42);
    ASSERT_EQ(Insert(big), status::Ok);
    const std::uint32_t address = h_.position.current;
    ASSERT_EQ(Insert(Record(7, 20)), status::Ok); // nothing beyond the fixed part
    Bytes got;
    ASSERT_EQ(ReadAt(address, &got), status::Ok);
    EXPECT_EQ(got, big);
    ASSERT_EQ(Read(0, 1, &got, &big), status::Ok);
    EXPECT_EQ(got, big);
    const std::size_t sizeAfterInsert = ReadWholeFile(path_).size();
    // Of the 5000 bytes 20 lie in the fixed part; the other 4980 do not fit into four pages of
    // 1024 bytes and need five.
    EXPECT_GE(sizeAfterInsert, 1024u * 8); // header, root, data page, five directory pages
    ExpectClean();

    Bytes small(big.begin(), big.begin() + 300);
    // Update works on the record the handle names, and the insert and reads before have moved the
    // handle, so it is set again first. The shorter record is a prefix of the long one and keeps
    // the key.
    ASSERT_EQ(Read(0, 1, &got, &big), status::Ok);
    ASSERT_EQ(f_->Update(&h_, small.data(), static_cast<std::uint16_t>(small.size()), 0, false),
              status::Ok);
    // The record must be found at its old address after it shrinks and after it grows, since only
    // the chained part moves to other pages.
    ASSERT_EQ(ReadAt(address, &got), status::Ok);
    EXPECT_EQ(got, small);
    // Growing again reuses the freed directory pages.
    ASSERT_EQ(Read(0, 1, &got, &big), status::Ok);
    ASSERT_EQ(f_->Update(&h_, big.data(), static_cast<std::uint16_t>(big.size()), 0, false),
              status::Ok);
    ASSERT_EQ(ReadAt(address, &got), status::Ok);
    EXPECT_EQ(got, big);
    EXPECT_EQ(ReadWholeFile(path_).size(), sizeAfterInsert);
    ExpectClean();
    ASSERT_EQ(f_->Delete(&h_, address, false), status::Ok);
    ExpectClean();
}

TEST_F(RecordEngineTest, CompressedRecords) {
    Create(Definition(1000, 512, format::kFileCompressed, {{{1, 4, 0}}}));
    Bytes spaces(1000, ' ');
    PutBE(spaces.data(), 1);
    ASSERT_EQ(Insert(spaces), status::Ok);
    const std::uint32_t address = h_.position.current;
    // Random bytes hardly compress, so this record needs several 512-byte pages, in contrast to
    // the one made of spaces. The fixed seed keeps the contents the same on every run.
    Bytes noisy(1000);
    std::mt19937 rng(3);
    for (auto& b : noisy)
        b = static_cast<std::uint8_t>(rng());
    PutBE(noisy.data(), 2);
    ASSERT_EQ(Insert(noisy), status::Ok);
    Bytes got;
    ASSERT_EQ(ReadAt(address, &got), status::Ok);
    EXPECT_EQ(got, spaces);
    ASSERT_EQ(Read(0, 1, &got, &noisy), status::Ok);
    EXPECT_EQ(got, noisy);
    // 1000 spaces fit in a few bytes: three pages hold the header, root and data.
    ExpectClean();
    ASSERT_EQ(Read(0, 1, &got, &spaces), status::Ok);
    // The handle is on record 1 while the new contents still carry key 2, so the update would
    // change a key that is not modifiable. Once the key is set to 1, the same bytes are accepted.
    EXPECT_EQ(f_->Update(&h_, noisy.data(), 1000, 0, false), status::KeyNotModifiable);
    PutBE(noisy.data(), 1);
    ASSERT_EQ(f_->Update(&h_, noisy.data(), 1000, 0, false), status::Ok);
    // The compressed form has grown from a few bytes to several pages, yet the address stays the
    // same.
    ASSERT_EQ(ReadAt(address, &got), status::Ok);
    EXPECT_EQ(got, noisy);
    ASSERT_EQ(f_->Delete(&h_, address, false), status::Ok);
    EXPECT_EQ(Count(), 1u);
    ExpectClean();
    // Buffers used for packing and unpacking stay in the pool after the calls that needed them.
    EXPECT_GT(CompressionPoolSize(), 0u);
}

TEST_F(RecordEngineTest, ShortBufferGivesTheFullLength) {
    Create(Definition(20, 512, format::kFileVariable, {{{1, 4, 0}}}));
    Bytes r = Record(5, 120);
    ASSERT_EQ(Insert(r), status::Ok);
    // One byte short of the 120 stored. The read fails, but it still fills the buffer with the
    // first 119 bytes and reports 120, so a caller can learn the size it needs and read again.
    Bytes buf(119);
    std::uint16_t length = 0;
    EXPECT_EQ(f_->ReadByAddress(&h_, &length, buf.data(), 119, h_.position.current, 0),
              status::BufferTooSmall);
    EXPECT_EQ(length, 120);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), r.begin()));
    // The buffer now holds the whole record to supply the search key. The length passed is still
    // 119, so the search succeeds and only the copy falls short.
    buf = r;
    EXPECT_EQ(f_->ReadByKey(&h_, 0, buf.data(), 119, &length, true, 0, 1), status::BufferTooSmall);
    EXPECT_EQ(length, 120);
}

TEST_F(RecordEngineTest, ChangedFixedKeyGivesTenAndLeavesTheFileAlone) {
    // Key 0 fixed, key 1 modifiable.
    Create(Definition(16, 512, 0, {{{1, 4, 0}}, {{5, 4, kSegModifiable}}}));
    // Fifty entries are more than the 41 that fit on one index page here, so the update below
    // works on trees that have already split.
    for (std::uint32_t k = 0; k < 50; ++k)
        ASSERT_EQ(Insert(Record(k)), status::Ok);
    const Bytes probe = Record(20);
    ASSERT_EQ(Read(0, 1, nullptr, &probe), status::Ok);
    // The key check has to come before anything is written: after the refused update the file must
    // still be the same byte for byte.
    const std::string before = ReadWholeFile(path_);
    Bytes changed = Record(20);
    PutBE(changed.data(), 1000);
    EXPECT_EQ(f_->Update(&h_, changed.data(), 16, 0, false), status::KeyNotModifiable);
    EXPECT_EQ(ReadWholeFile(path_), before);
    // The modifiable key and the other bytes may change.
    changed = Record(20);
    PutBE(changed.data() + 4, 0xABCDEF01);
    changed[12] = 0x5A;
    // The handle was positioned on key 0; passing 1 has the update continue on key 1. The search
    // that follows uses the new key value, so it finds the record only if the index entry was
    // moved.
    ASSERT_EQ(f_->Update(&h_, changed.data(), 16, 1, false), status::Ok);
    Bytes got;
    ASSERT_EQ(Read(1, 1, &got, &changed), status::Ok);
    EXPECT_EQ(got, changed);
    ExpectClean();
}

TEST_F(RecordEngineTest, PageLimitGives208) {
    Create(Definition(16, 512, 0, {{{1, 4, 0}}}));
    Close();
    std::string image = ReadWholeFile(path_);
    auto* h = reinterpret_cast<std::uint8_t*>(image.data());
    const std::uint32_t limit = format::PageLimit(512, 16);
    format::HeaderPage(h).SetPageCount(limit);
    // With the page count at its limit and no free bytes on the current data page, the empty file
    // has neither a deleted slot nor room for a new page. The insert must find this out before it
    // writes, since the image is compared afterwards.
    format::HeaderPage(h).SetFreeBytes(0);
    WriteWholeFile(path_, image);
    Open();
    EXPECT_EQ(Insert(Record(1)), status::FileFull);
    EXPECT_EQ(ReadWholeFile(path_), image);
}

// Addresses from callers that name no live record answer 82 (or 4 for a
// free slot of a real data page, to update and delete) and change nothing.
TEST_F(RecordEngineTest, AddressFuzzChangesNothing) {
    Create(Definition(24, 512, format::kFileVariable, {{{1, 4, 0}}}));
    std::vector<std::uint32_t> live;
    for (std::uint32_t k = 0; k < 60; ++k) {
        // The lengths run from 24 to 73. Records 0 and 50 have exactly 24 bytes and thus nothing
        // beyond the fixed part, so both forms are present.
        ASSERT_EQ(Insert(Record(k, 24 + k % 50)), status::Ok);
        live.push_back(h_.position.current);
    }
    for (std::uint32_t k = 0; k < 60; k += 7)
        ASSERT_EQ(f_->Delete(&h_, live[k], false), status::Ok);
    const std::string before = ReadWholeFile(path_);
    std::mt19937 rng(11);
    // These values lie inside the header page, at the first bytes and first slot around a page
    // boundary, and at the upper end of the number range.
    std::vector<std::uint32_t> fuzz = {0, 1, 5, 6, 511, 512, 512 + 6, 0x7FFFFFFF, 0xFFFFFFFE};
    for (int i = 0; i < 3000; ++i)
        fuzz.push_back(i % 2 ? rng() : rng() % (512 * 40));
    for (std::uint32_t k = 0; k < 60; k += 7)
        fuzz.push_back(live[k]); // deleted records
    for (std::uint32_t a : fuzz) {
        // Chance may hit a record that is still live, which would rightly be changed. The index in
        // the list tells: multiples of 7 were deleted and stay in the test, others are skipped.
        if (std::find(live.begin(), live.end(), a) != live.end() &&
            (std::find(live.begin(), live.end(), a) - live.begin()) % 7 != 0)
            continue;
        Bytes got;
        h_.position.pos.keyNumber = 0;
        EXPECT_EQ(ReadAt(a, &got), status::NoRecordAtAddress) << a;
        // Update has no address parameter, so the address under test is put straight into the
        // handle.
        h_.position.current = a;
        const Bytes r = Record(1000, 30);
        const Status u = f_->Update(&h_, r.data(), 30, 0, false);
        EXPECT_TRUE(u == status::NoRecordAtAddress || u == status::KeyNotFound) << a << " " << u;
        const Status d = f_->Delete(&h_, a, false);
        // Both look up the record in the same way before they change anything, so they have to
        // give the same answer for the same address.
        EXPECT_EQ(d, u) << a;
    }
    EXPECT_EQ(ReadWholeFile(path_), before);
    ExpectClean();
}

// Damaged files answer 2 or 13: counts beyond the page, index loops, looping
// chains and directories that leave the page, never an access outside a page
// or an endless walk.
TEST_F(RecordEngineTest, DamagedFilesAnswerTwoOrThirteen) {
    struct Case {
        const char* what;
        std::function<void(std::uint8_t* image, std::uint32_t deleted)> damage;
        // The status expected from reading by key and from inserting. They differ where only the
        // chain of deleted records is damaged: reads do not touch it, but an insert looks there
        // for a slot.
        Status read, insert;
    };
    const std::uint16_t ps = 512;
    auto page = [&](std::uint8_t* image, std::uint32_t n) { return image + std::size_t{ps} * n; };
    const Case cases[] = {
        {"entry count over the page's capacity",
         [&](std::uint8_t* im, std::uint32_t) { format::PutU16(page(im, 1) + 6, 0xFFFF); },
         status::BadData, status::BadData},
        {"an index page that is its own child",
         [&](std::uint8_t* im, std::uint32_t) {
             // Page 1 is the root; its entries are 24 bytes long and hold a 16-byte key. The right
             // child and the first left child both point back to the page itself, so a descent on
             // either side never reaches a leaf and has to be stopped by the depth limit.
             format::IndexPage ip(page(im, 1), 24, 16);
             ip.SetRightChild(1);
             ip.Entry(0).SetLeftChild(1);
         },
         status::IndexTooDeep, status::IndexTooDeep},
        {"a child beyond the file",
         [&](std::uint8_t* im, std::uint32_t) {
             format::IndexPage ip(page(im, 1), 24, 16);
             // The number fits into a page link but lies far beyond this small file, so the link
             // must be checked before the page is read.
             ip.Entry(0).SetLeftChild(0x00FFFFF0);
             ip.SetRightChild(0x00FFFFF0);
         },
         status::BadData, status::BadData},
        {"a deleted-record chain that loops",
         [&](std::uint8_t* im, std::uint32_t deleted) {
             // The slot is made its own successor, and the header is made to point to it.
             // Following the links would never end.
             format::SlotPosition pos;
             ASSERT_EQ(format::DecodeAddress(deleted, ps, 40, &pos), status::Ok);
             format::PutNextFreeSlot(page(im, pos.page) + pos.offset, deleted);
             format::PutSwapped(im + format::header::kDeletedHead, deleted);
         },
         status::Ok, status::BadData},
        {"a deleted-record chain into the header page",
         [&](std::uint8_t* im, std::uint32_t) {
             // Address 100 is smaller than the page size and so falls into page 0, the header,
             // where no record can be.
             format::PutSwapped(im + format::header::kDeletedHead, 100);
         },
         status::Ok, status::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        path_ = dir_.file(std::string(c.what) + ".orv");
        Create(Definition(40, ps, 0, {{{1, 16, 0}}}));
        for (std::uint32_t k = 0; k < 5; ++k)
            ASSERT_EQ(Insert(Record(k, 40)), status::Ok);
        const std::uint32_t deleted = h_.position.current;
        // One deleted record gives the file a chain of free slots to damage; the four others keep
        // the index page filled.
        ASSERT_EQ(f_->Delete(&h_, deleted, false), status::Ok);
        Close();
        // The image is taken after Close and written back before Open, so the engine reads the
        // damaged bytes from disk.
        std::string image = ReadWholeFile(path_);
        c.damage(reinterpret_cast<std::uint8_t*>(image.data()), deleted);
        WriteWholeFile(path_, image);
        Open();
        const Bytes probe = Record(0, 40); // the first entry: its left child is followed
        EXPECT_EQ(Read(0, 1, nullptr, &probe), c.read);
        EXPECT_EQ(Read(0, 12, nullptr), c.read);
        EXPECT_EQ(Insert(Record(100, 40)), c.insert);
        Close();
    }
}

TEST_F(RecordEngineTest, DamagedChainsAnswerTwo) {
    const std::uint16_t ps = 512;
    struct Case {
        const char* what;
        std::function<void(std::uint8_t* dirPage)> damage;
    };
    const Case cases[] = {
        {"directory count beyond the page",
         [&](std::uint8_t* d) { format::PutU16(d + format::slot_dir::kEntryCount, 0x7FFF); }},
        {"segment offset beyond the page",
         [&](std::uint8_t* d) { format::SlotDirectoryPage(d, ps).SetEntry(0, 0x7000); }},
        {"a segment that continues into itself",
         [&](std::uint8_t* d) {
             // An entry holds the offset of its segment together with flag bits. The flag says
             // that a link to the next segment comes first at that offset, and the link written
             // there names page 3, entry 0, which is this same segment.
             format::SlotDirectoryPage dir(d, ps);
             dir.SetEntry(0,
                          static_cast<std::uint16_t>(dir.Entry(0) | format::slot_dir::kContinues));
             format::PutChainLink(d + (dir.Entry(0) & format::slot_dir::kOffsetMask),
                                  format::ChainLink{3, 0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        path_ = dir_.file(std::string(c.what) + ".orv");
        Create(Definition(8, ps, format::kFileVariable, {{{1, 4, 0}}}));
        const Bytes r = Record(1, 200);
        ASSERT_EQ(Insert(r), status::Ok);
        const std::uint32_t address = h_.position.current;
        Close();
        std::string image = ReadWholeFile(path_);
        // The damage is written at page 3, so the layout is confirmed first; with another layout
        // it would hit the wrong page. The 8-byte fixed part leaves 192 bytes, which fit on one
        // directory page.
        ASSERT_EQ(image.size(), 4u * ps); // header, root, data page, directory page 3
        c.damage(reinterpret_cast<std::uint8_t*>(image.data()) + 3 * ps);
        WriteWholeFile(path_, image);
        Open();
        EXPECT_EQ(ReadAt(address, nullptr), status::BadData);
        EXPECT_EQ(Read(0, 1, nullptr, &r), status::BadData);
        // A delete has to follow the chain to free its segments. When that fails the file must be
        // unchanged, with the record neither half removed nor taken out of the index.
        EXPECT_EQ(f_->Delete(&h_, address, false), status::BadData);
        EXPECT_EQ(ReadWholeFile(path_), image);
        Close();
    }
}

TEST(CompressionPool, ReusesTheSmallestFreeBufferThatFits) {
    // The pool is shared by the whole process, and earlier tests may have left buffers in it.
    // Emptying it makes the counts below exact.
    ReleaseCompressionPool();
    Ccompbuff* big = Ccompbuff::Acquire(4000);
    Ccompbuff* small = Ccompbuff::Acquire(100);
    ASSERT_TRUE(big && small);
    EXPECT_NE(big, small);
    // The larger buffer is released first, so a pool that simply handed out the first free one
    // would fail the next check. A request for 50 bytes fits both, and the 100-byte buffer must be
    // chosen.
    big->Release();
    small->Release();
    EXPECT_EQ(Ccompbuff::Acquire(50), small);
    EXPECT_EQ(Ccompbuff::Acquire(50), big); // the small one is in use
    EXPECT_EQ(CompressionPoolSize(), 2u);
    // Append grows the data and keeps what was there.
    const std::uint8_t bytes[3] = {1, 2, 3};
    ASSERT_TRUE(small->Append(0, bytes, 3));
    // Writing 3 bytes at offset 5000 needs 5003, far more than the 100 first asked for. The data
    // is fetched anew for each check below, since growing may have moved it.
    ASSERT_TRUE(small->Append(5000, bytes, 3));
    EXPECT_GE(small->Capacity(), 5003u);
    EXPECT_EQ(small->Data()[1], 2);
    EXPECT_EQ(small->Data()[5002], 3);
    // The end would be 65534 + 3 = 65537, beyond the limit, so the call fails; a first request of
    // 70000 gets no buffer at all.
    EXPECT_FALSE(small->Append(65534, bytes, 3)); // the capacity stays below 65536
    EXPECT_EQ(Ccompbuff::Acquire(70000), nullptr);
    // Both buffers are given back before the pool is emptied, so that none is in use and the size
    // can drop to 0.
    small->Release();
    big->Release();
    ReleaseCompressionPool();
    EXPECT_EQ(CompressionPoolSize(), 0u);
}

// Writes one page image at its place in the file (a sparse file when far out).
void WritePageAt(const std::string& path, std::uint32_t page, const Bytes& image) {
    // This mode changes an existing file in place; a mode that creates the file would cut off the
    // other pages.
    std::FILE* f = std::fopen(path.c_str(), "r+be");
    ASSERT_NE(f, nullptr);
    // The page number is widened before the multiplication: page 0xFFFFFF of 512 bytes starts at
    // 8589934080, which does not fit in 32 bits.
    ASSERT_EQ(fseeko(f, static_cast<off_t>(page) * static_cast<off_t>(image.size()), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    std::fclose(f);
}

Bytes ReadPageAt(const std::string& path, std::uint32_t page, std::uint16_t size) {
    Bytes image(size);
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    // A function that returns a value cannot use the ASSERT macros, so a failed open is reported
    // here and answered with a page of zeros.
    EXPECT_NE(f, nullptr);
    if (!f)
        return image;
    EXPECT_EQ(fseeko(f, static_cast<off_t>(page) * size, SEEK_SET), 0);
    EXPECT_EQ(std::fread(image.data(), 1, size, f), size);
    std::fclose(f);
    return image;
}

// At the far end of the address space: page 0xFFFFFF, which a chain link
// cannot name, is never made a slot-directory page, and the one slot whose
// address would be 0xFFFFFFFF is skipped.
TEST_F(RecordEngineTest, TheLastPagesOfTheAddressSpace) {
    const std::uint16_t ps = 512;
    const std::uint32_t far = 0xFFFFFF;
    {
        SCOPED_TRACE("slot-directory page");
        Create(Definition(8, ps, format::kFileVariable, {{{1, 4, 0}}}));
        Close();
        // Free-page chain: 0xFFFFFF, then page 3.
        Bytes free(ps, 0);
        // Page 3 is written as the end of the chain and the far page as the one in front of it.
        // The buffer is used for both, so number and link are set again before the second write.
        format::PutPageNumber(free.data(), 3);
        format::MakeFreePage(free.data(), ps, format::kNoPage);
        WritePageAt(path_, 3, free);
        format::PutPageNumber(free.data(), far);
        format::MakeFreePage(free.data(), ps, 3);
        WritePageAt(path_, far, free);
        Bytes header = ReadPageAt(path_, 0, ps);
        format::HeaderPage h(header.data());
        ASSERT_EQ(format::PageLimit(ps, h.SlotSize()), far + 1);
        // With the count at its limit the file cannot grow, and the directory page must come from
        // the free chain. The head of that chain is the one page that does not qualify, so the
        // search has to go on to page 3.
        h.SetPageCount(far + 1);
        h.SetFreePageHead(far);
        WritePageAt(path_, 0, header);
        Open();
        // Of the 300 bytes 292 lie beyond the fixed part and need exactly one directory page.
        const Bytes r = Record(1, 300);
        ASSERT_EQ(Insert(r), status::Ok);
        Bytes got;
        ASSERT_EQ(ReadAt(h_.position.current, &got), status::Ok);
        EXPECT_EQ(got, r);
        Close();
        header = ReadPageAt(path_, 0, ps);
        // Page 3 was taken from behind the head, so the unusable page is still the first in the
        // chain.
        EXPECT_EQ(format::HeaderPage(header.data()).FreePageHead(), far);
        // The record's link (after the 8-byte fixed part of slot 0 of page 2) names page 3.
        const Bytes dataPage = ReadPageAt(path_, 2, ps);
        EXPECT_EQ(format::GetChainLink(dataPage.data() + 6 + 8).page, 3u);
    }
    {
        SCOPED_TRACE("address 0xFFFFFFFF");
        path_ = dir_.file("tiny.orv");
        // Two-byte slots fill a 512-byte page exactly: the last slot of page
        // 0xFFFFFF would be 0xFFFFFFFF.
        Create(Definition(2, ps, 0, {{{1, 2, 0}}}));
        Close();
        Bytes data(ps, 0);
        // The file has no real page there, so a complete empty data page with number and stamp is
        // written first; the header is then made to name it as the current one.
        format::PutPageNumber(data.data(), far);
        format::PutStamp(data.data(), format::kStampDataPage);
        WritePageAt(path_, far, data);
        Bytes header = ReadPageAt(path_, 0, ps);
        format::HeaderPage h(header.data());
        ASSERT_EQ(format::PageLimit(ps, 2), far + 1);
        h.SetPageCount(far + 1);
        h.SetCurrentDataPage(far);
        // The free bytes count from the end of the page: 512 - 4 = 508 is where the next slot
        // begins.
        h.SetFreeBytes(4); // slots at 508 and 510 are left
        WritePageAt(path_, 0, header);
        Open();
        ASSERT_EQ(Insert({0, 1}), status::Ok);
        EXPECT_EQ(h_.position.current, format::EncodeAddress(far, 508, ps));
        // The last slot's address equals the value that means no address. A record stored there
        // could not be told from a missing one.
        EXPECT_EQ(format::EncodeAddress(far, 510, ps), kNoAddress);
        // The next slot would be 0xFFFFFFFF: skipped, and no page is left.
        EXPECT_EQ(Insert({0, 2}), status::FileFull);
        Bytes got;
        const Bytes probe = {0, 1};
        ASSERT_EQ(Read(0, 1, &got, &probe), status::Ok);
        EXPECT_EQ(got, probe);
    }
}

} // namespace

namespace {

// One step of a storage-order walk: the address read and its status, with the
// record when the read succeeded.
struct StoredRead {
    // On a failed read the address still names the record that did not fit, while the record bytes
    // stay empty.
    std::uint32_t address;
    Status status;
    Bytes record;
    // Whole lists are compared with this, so a difference in address, status, contents or order
    // makes the test fail.
    bool operator==(const StoredRead&) const = default;
};

} // namespace

// Runs of a page's records give exactly what reads one record at a time give
// (addresses, records, the failure of a record longer than the buffer and
// the walk on after it), in fewer reads, each run from one page.
TEST_F(RecordEngineTest, StorageRunsGiveWhatSingleStorageReadsGive) {
    const struct {
        const char* name;
        std::uint16_t length;
        std::uint16_t pageSize;
        std::uint16_t flags;
    } kinds[] = {
        {"fixed", 40, 512, 0},
        {"variable", 20, 1024, format::kFileVariable},
        {"compressed", 300, 512, format::kFileCompressed},
    };
    constexpr std::uint16_t kBuffer = 400; // shorter than some variable records
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // The loop leaves the file of the previous kind open; it is closed and removed because the
        // next kind uses the same path.
        if (f_)
            Close();
        std::remove(path_.c_str());
        Create(Definition(kind.length, kind.pageSize, kind.flags, {{{1, 4, 0}}}));
        std::mt19937 random(5);
        std::vector<std::uint32_t> addresses;
        for (std::uint32_t k = 0; k < 120; ++k) {
            std::size_t size = kind.length;
            // Every tenth record, from number 3 on, may have up to 919 bytes and the others at
            // most 219, so only the former can exceed the 400-byte buffer.
            if (kind.flags & format::kFileVariable)
                size = 20 + random() % (k % 10 == 3 ? 900 : 200);
            ASSERT_EQ(Insert(Record(k, size)), status::Ok);
            addresses.push_back(h_.position.current);
        }
        // Eighteen deletes leave 102 records with gaps between them, so both ways of walking have
        // to step over free slots.
        for (std::uint32_t k = 0; k < 120; k += 7)
            ASSERT_EQ(f_->Delete(&h_, addresses[k], false), status::Ok);

        std::vector<StoredRead> single;
        Bytes buffer(kBuffer);
        std::uint16_t length = 0;
        int mode = kReadFirst;
        for (;;) {
            h_.position.pos.keyNumber = kStorageOrder;
            const Status s = f_->ReadByKey(&h_, kStorageOrder, buffer.data(), kBuffer, &length,
                                           false, 0, mode);
            if (s == status::EndOfFile)
                break;
            // The handle's position is taken on failure as well: it names the record that was too
            // long, and the next step continues behind it.
            single.push_back({h_.position.current, s,
                              s == status::Ok ? Bytes(buffer.begin(), buffer.begin() + length)
                                              : Bytes{}});
            // A record that is too long is part of the walk; another failure ends it, after being
            // noted for the comparison.
            if (s != status::Ok && s != status::BufferTooSmall)
                break;
            mode = kReadNext;
        }
        ASSERT_GE(single.size(), 100u);

        std::vector<StoredRead> runs;
        StorageRun run;
        std::size_t calls = 0;
        mode = kReadFirst;
        for (;;) {
            const Status s = f_->ReadStorageRun(&h_, mode, kBuffer, &run);
            ++calls;
            if (s == status::EndOfFile)
                break;
            if (s != status::Ok) {
                // A record that does not fit is never mixed with rows that do. It is reported
                // alone, through the status and the handle, and the row loop below then has
                // nothing to do.
                EXPECT_TRUE(run.rows.empty());
                runs.push_back({h_.position.current, s, Bytes{}});
                if (s != status::BufferTooSmall)
                    break;
            }
            format::SlotPosition first{}, at{};
            for (std::size_t i = 0; i < run.rows.size(); ++i) {
                const StorageRun::Row& row = run.rows[i];
                // The bytes are copied out because the next call fills the same run again.
                runs.push_back({row.address, status::Ok,
                                Bytes(run.Record(i), run.Record(i) + row.length)});
                ASSERT_EQ(format::DecodeAddress(row.address, kind.pageSize, f_->SlotSize(), &at),
                          status::Ok);
                if (i == 0)
                    first = at;
                EXPECT_EQ(at.page, first.page) << "a run reads one page";
            }
            if (!run.rows.empty()) {
                // The handle must stand on the last row delivered; otherwise the next run would
                // repeat records or leave some out.
                EXPECT_EQ(h_.position.current, run.rows.back().address);
            }
            mode = kReadNext;
        }
        EXPECT_EQ(runs, single);
        if (kind.flags == 0) {
            // Twelve 40-byte slots fit behind the page head of 512 bytes, so 120 slots take ten
            // pages. One run for each page and the final call at the end make 11 calls, and 11 * 4
            // = 44 is well below 102.
            EXPECT_LT(calls * 4, single.size()) << "several records a run";
        }
    }
}
