// Several threads read one record file at once, each through its own handle,
// while writers change it: a thread of this process and, on a file other
// processes may write, the lock helper process. Every read returns a record
// that some writer wrote whole; with no writer, every thread's scans equal a
// quiet scan. Tight caches make the clock take pages back under the readers.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/handle/ihandle.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include "support/helper_process.h"
#include "support/process_records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

using orvtest::HexText;
using orvtest::ProcessRecord;

constexpr std::uint16_t kRecordLength = 40;
constexpr std::uint32_t kRecords = 600; // numbers 0..599 always present
constexpr int kReaders = 4;

std::uint32_t NumberOf(const Bytes& r) {
    return std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 | std::uint32_t{r[2]} << 8 | r[3];
}

// True when the record is ProcessRecord(n, v) for its number n and some
// version v (byte 5 is n + 31 v + 5 modulo 256, and 223 is 31's inverse).
bool WrittenWhole(const Bytes& r) {
    if (r.size() != kRecordLength)
        return false;
    const std::uint32_t n = NumberOf(r);
    const std::uint32_t v = ((r[5] - n - 5) * 223u) & 0xFF;
    return r == ProcessRecord(n, v);
}

Bytes KeyOf(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

struct ReadCase {
    const char* name;
    bool shared;           // open for other processes to write; the helper writes too
    std::size_t cachePages; // the cache's byte limit in 512-byte pages (0: 64 MB)
    int crcMode;
};

class ParallelReadsTest : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override {
        const ReadCase& c = GetParam();
        ResetLibrarySettings();
        ReleasePageCache();
        SetCrcModeSetting(c.crcMode);
        SetCacheByteLimit(c.cachePages ? c.cachePages * 512 : std::size_t{64} << 20);
        path_ = dir_.file("parallel.orv");
        FileDefinition def;
        def.recordLength = kRecordLength;
        def.pageSize = 512;
        def.keyCount = 1;
        def.segments = {{1, 4, 0}};
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
        if (c.shared)
            SetProcessOpenMode(1);
        Cihandle h;
        ASSERT_EQ(h.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
        // Inserted out of order, so that key order and storage order differ.
        std::vector<std::uint32_t> numbers(kRecords);
        for (std::uint32_t n = 0; n < kRecords; ++n)
            numbers[n] = n;
        std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
        for (std::uint32_t n : numbers)
            ASSERT_EQ(h.Insert(ProcessRecord(n, 0).data(), kRecordLength, 0), status::Ok);
        ASSERT_EQ(h.Close(), status::Ok);
    }
    void TearDown() override {
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
        ReleasePageCache();
        ResetLibrarySettings();
    }

    orvtest::TempDir dir_;
    std::string path_;
};

// The records in key order and in storage order, as one handle reads them.
struct Scans {
    std::vector<Bytes> byKey;
    std::vector<Bytes> byStorage;
};

// Scans through the handle; "" or what went wrong.
std::string Scan(Cihandle& h, Scans* out) {
    out->byKey.clear();
    out->byStorage.clear();
    Bytes r(kRecordLength);
    std::uint16_t length = 0;
    Status s = h.ReadFirst(0, r.data(), kRecordLength, &length, 0);
    for (; s == status::Ok; s = h.ReadNext(r.data(), kRecordLength, &length, 0))
        out->byKey.push_back(r);
    if (s != status::EndOfFile)
        return "key scan ended with " + std::to_string(s);
    StorageRun run;
    for (s = h.ReadStorageRun(true, kRecordLength, &run); s == status::Ok;
         s = h.ReadStorageRun(false, kRecordLength, &run)) {
        for (const StorageRun::Row& row : run.rows)
            out->byStorage.emplace_back(run.bytes.begin() + static_cast<std::ptrdiff_t>(row.offset),
                                        run.bytes.begin() +
                                            static_cast<std::ptrdiff_t>(row.offset + row.length));
    }
    if (s != status::EndOfFile)
        return "storage scan ended with " + std::to_string(s);
    return "";
}

// One round of a reader: an exact read, part of a key scan, a few storage
// runs and the record count, each checked for records written whole.
std::string ReadRound(Cihandle& h, std::mt19937& rng, std::uint32_t extra) {
    Bytes r(kRecordLength);
    std::uint16_t length = 0;
    const std::uint32_t n = rng() % kRecords;
    const Bytes key = KeyOf(n);
    Status s = h.ReadByKey(0, key.data(), 4, r.data(), kRecordLength, &length, 0, kReadExact);
    if (s != status::Ok || !WrittenWhole(r) || NumberOf(r) != n)
        return "exact read of " + std::to_string(n) + ": " + std::to_string(s);

    s = h.ReadFirst(0, r.data(), kRecordLength, &length, 0);
    for (int step = 0; step < 30 && s == status::Ok; ++step) {
        const std::uint32_t last = NumberOf(r);
        if (!WrittenWhole(r))
            return "key scan: a record not written whole";
        s = h.ReadNext(r.data(), kRecordLength, &length, 0);
        if (s == status::Ok && NumberOf(r) <= last)
            return "key scan out of order";
    }
    if (s != status::Ok && s != status::EndOfFile)
        return "key scan: " + std::to_string(s);

    StorageRun run;
    s = h.ReadStorageRun(true, kRecordLength, &run);
    for (int i = 0; i < 3 && s == status::Ok; ++i) {
        for (const StorageRun::Row& row : run.rows) {
            const Bytes rec(run.bytes.begin() + static_cast<std::ptrdiff_t>(row.offset),
                            run.bytes.begin() + static_cast<std::ptrdiff_t>(row.offset + row.length));
            if (!WrittenWhole(rec))
                return "storage run: a record not written whole";
        }
        s = h.ReadStorageRun(false, kRecordLength, &run);
    }
    if (s != status::Ok && s != status::EndOfFile)
        return "storage run: " + std::to_string(s);

    std::uint32_t count = 0;
    if (h.RecordCount(&count) != status::Ok || count < kRecords || count > kRecords + extra)
        return "record count " + std::to_string(count);
    return "";
}

// Changes the file through a handle of this process: updates of the fixed
// records (each to its next version) and inserts and deletes of records of
// its own numbers.
std::string WriteLocally(const std::string& path, int operations) {
    Cihandle h;
    if (h.Open(path, 3, nullptr, nullptr, nullptr, nullptr) != status::Ok)
        return "writer open failed";
    std::mt19937 rng(11);
    std::vector<std::uint32_t> version(kRecords, 0);
    std::vector<std::uint32_t> mine;
    Bytes r(kRecordLength);
    std::uint16_t length = 0;
    std::string failure;
    for (int i = 0; i < operations && failure.empty(); ++i) {
        if (i % 3 == 0) {
            const std::uint32_t n = rng() % kRecords;
            const Bytes key = KeyOf(n);
            version[n] = (version[n] + 1) % 256;
            if (h.ReadByKey(0, key.data(), 4, r.data(), kRecordLength, &length, 0, kReadExact) !=
                    status::Ok ||
                h.Update(ProcessRecord(n, version[n]).data(), kRecordLength, 0) != status::Ok)
                failure = "update of " + std::to_string(n) + " failed";
        } else if (i % 3 == 1 || mine.empty()) {
            const std::uint32_t n = 200000 + static_cast<std::uint32_t>(i);
            if (h.Insert(ProcessRecord(n, 0).data(), kRecordLength, 0) != status::Ok)
                failure = "insert failed";
            mine.push_back(n);
        } else {
            const std::uint32_t n = mine[rng() % mine.size()];
            const Bytes key = KeyOf(n);
            if (h.ReadByKey(0, key.data(), 4, r.data(), kRecordLength, &length, 0, kReadExact) !=
                    status::Ok ||
                h.Delete() != status::Ok)
                failure = "delete failed";
            mine.erase(std::find(mine.begin(), mine.end(), n));
        }
    }
    h.Close();
    return failure;
}

// The same through the lock helper, another process, with numbers of its own.
std::string WriteFromHelper(const std::string& path, int crcMode, int operations) {
    orvtest::HelperProcess helper("lockhelper");
    if (helper.Command("openmode 1") != "0" ||
        helper.Command("crcmode " + std::to_string(crcMode)) != "0" ||
        helper.Command("xopen " + path) != "0")
        return "helper could not open the file";
    std::vector<std::uint32_t> addresses;
    for (int i = 0; i < operations; ++i) {
        if (i % 2 == 0 || addresses.empty()) {
            std::istringstream reply(
                helper.Command("xinsert " + HexText(ProcessRecord(100000 + i, 0))));
            int s = -1;
            std::uint32_t address = 0;
            reply >> s >> address;
            if (s != 0)
                return "helper insert failed";
            addresses.push_back(address);
        } else {
            const std::uint32_t address = addresses.back();
            addresses.pop_back();
            if (helper.Command("xdelete " + std::to_string(address)) != "0")
                return "helper delete failed";
        }
    }
    helper.Command("xclose");
    return "";
}

TEST_P(ParallelReadsTest, ReadersSeeWholeRecordsWhileOthersWrite) {
    const ReadCase& c = GetParam();
    constexpr int kLocalOperations = 150;
    constexpr int kHelperOperations = 60;
    const std::uint32_t extra = kLocalOperations + (c.shared ? kHelperOperations : 0);

    std::vector<std::unique_ptr<Cihandle>> handles;
    for (int t = 0; t < kReaders; ++t) {
        handles.push_back(std::make_unique<Cihandle>());
        ASSERT_EQ(handles.back()->Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    }
    const Cxfile* file = dynamic_cast<const Cxfile*>(handles[0]->File());
    ASSERT_NE(file, nullptr);
    const std::uint64_t servedBefore = file->ReadAheadServed();
    std::atomic<int> writersLeft{c.shared ? 2 : 1};
    std::vector<std::string> failures(kReaders);
    std::vector<int> rounds(kReaders, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            do {
                failures[t] = ReadRound(*handles[t], rng, extra);
                ++rounds[t];
            } while (failures[t].empty() && writersLeft.load() > 0);
        });
    }
    std::string localFailure, helperFailure;
    std::thread local([&] {
        localFailure = WriteLocally(path_, kLocalOperations);
        --writersLeft;
    });
    if (c.shared) {
        helperFailure = WriteFromHelper(path_, c.crcMode, kHelperOperations);
        --writersLeft;
    }
    local.join();
    for (std::thread& th : readers)
        th.join();
    EXPECT_EQ(localFailure, "");
    EXPECT_EQ(helperFailure, "");
    for (int t = 0; t < kReaders; ++t) {
        EXPECT_EQ(failures[t], "") << "reader " << t << " in round " << rounds[t];
        EXPECT_GT(rounds[t], 0);
    }
    // Key scans of a private file whose pages are not checked on loading
    // were served records read ahead, side by side with the writer.
    if (!c.shared && c.crcMode < 2) {
        EXPECT_GT(file->ReadAheadServed(), servedBefore);
    }
    for (auto& h : handles)
        EXPECT_EQ(h->Close(), status::Ok);
    const PageCacheStats stats = GetPageCacheStats();
    EXPECT_EQ(stats.buffers, stats.listed); // no page left pinned
}

TEST_P(ParallelReadsTest, ScansOfSeveralThreadsEqualAQuietScan) {
    Cihandle quiet;
    ASSERT_EQ(quiet.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    Scans expected;
    ASSERT_EQ(Scan(quiet, &expected), "");
    ASSERT_EQ(expected.byKey.size(), kRecords);
    ASSERT_EQ(expected.byStorage.size(), kRecords);
    ASSERT_EQ(quiet.Close(), status::Ok);

    std::vector<std::string> failures(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            Cihandle h;
            if (h.Open(path_, 3, nullptr, nullptr, nullptr, nullptr) != status::Ok) {
                failures[t] = "open failed";
                return;
            }
            for (int round = 0; round < 3 && failures[t].empty(); ++round) {
                Scans got;
                failures[t] = Scan(h, &got);
                if (failures[t].empty() && got.byKey != expected.byKey)
                    failures[t] = "key scan differs in round " + std::to_string(round);
                if (failures[t].empty() && got.byStorage != expected.byStorage)
                    failures[t] = "storage scan differs in round " + std::to_string(round);
            }
            h.Close();
        });
    }
    for (std::thread& th : readers)
        th.join();
    for (int t = 0; t < kReaders; ++t)
        EXPECT_EQ(failures[t], "") << "reader " << t;
    const PageCacheStats stats = GetPageCacheStats();
    EXPECT_EQ(stats.buffers, stats.listed);
    if (GetParam().cachePages) { // beyond the limit only by pages the brackets held at once
        EXPECT_LE(stats.totalBytes, (GetParam().cachePages + 8 * kReaders) * 512);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParallelReadsTest,
    ::testing::Values(ReadCase{"Private", false, 0, 0}, ReadCase{"PrivateTightCache", false, 8, 0},
                      ReadCase{"PrivateCheckedCache", false, 0, 3},
                      ReadCase{"Shared", true, 0, 0}, ReadCase{"SharedTightCacheCrc", true, 8, 2}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// A read without a record lock holds the file's lock shared, on a private
// file and on one other processes may write: it runs while another thread
// holds the lock shared.
TEST(ParallelReads, AReadRunsWhileAnotherReadHoldsTheFile) {
    for (int openMode : {3, 1}) {
        SCOPED_TRACE("open mode " + std::to_string(openMode));
        ResetLibrarySettings();
        orvtest::TempDir dir;
        const std::string path = dir.file("side.orv");
        FileDefinition def;
        def.recordLength = kRecordLength;
        def.pageSize = 512;
        def.keyCount = 1;
        def.segments = {{1, 4, 0}};
        ASSERT_EQ(Cxfile::CreateLocal(path, def, 3, nullptr), status::Ok);
        SetProcessOpenMode(openMode);
        Cihandle writer, reader;
        ASSERT_EQ(writer.Open(path, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
        ASSERT_EQ(writer.Insert(ProcessRecord(5, 0).data(), kRecordLength, 0), status::Ok);
        ASSERT_EQ(reader.Open(path, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
        Cxfile* file = dynamic_cast<Cxfile*>(reader.File());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->IsPrivate(), openMode == 3);
        ASSERT_TRUE(file->ParallelReads());
        std::shared_lock<Crwlock> held(file->FileLock());
        auto read = std::async(std::launch::async, [&] {
            Bytes r(kRecordLength);
            std::uint16_t length = 0;
            const Bytes key = KeyOf(5);
            const Status s =
                reader.ReadByKey(0, key.data(), 4, r.data(), kRecordLength, &length, 0, kReadExact);
            return s == status::Ok && r == ProcessRecord(5, 0);
        });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(read.get());
        held.unlock();
        writer.Close();
        reader.Close();
    }
    ResetLibrarySettings();
}

} // namespace
