// ReadNext through a handle: records per second, the baseline for the
// remote file. Unique key: every step searches the key again. Duplicates:
// steps inside a chain read by the known next address.
//
// ReadNextThroughHandle walks the in-memory record file of the handle tests:
// the handle layer alone, without disk or cache. ReadNextLocalFile walks a
// local record file (page cache warm).
#include "orv/file/key_table.h"
#include "orv/format/file_definition.h"
#include "orv/handle/ihandle.h"
#include "orv/tests/support/fake_idxfile.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kRecords = 10000;

void ReadNextThroughHandle(benchmark::State& state) {
    const auto key = static_cast<std::uint16_t>(state.range(0));
    // Records are 8 bytes long. Key 0 covers bytes 0 to 3 and is unique; key 1 covers bytes 4 and
    // 5 and allows duplicates.
    orvtest::FakeIdxfile file(8, {{0, 4, false}, {4, 2, true}});
    for (int i = 0; i < kRecords; ++i) {
        // 10000 records over 100 values put 100 duplicates under each value of key 1.
        const auto g = static_cast<std::uint16_t>(i % 100);
        // The high byte goes first, so comparing the bytes in order sorts like the numbers. Record
        // 258 starts 00 00 01 02, and its group 58 follows as 00 3A.
        file.Add({static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                  static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
                  static_cast<std::uint8_t>(g >> 8), static_cast<std::uint8_t>(g), 0, 0});
    }
    orv::Cihandle handle;
    file.Attach(handle);
    std::uint8_t buffer[8];
    std::uint16_t length = 0;
    std::int64_t records = 0;
    for (auto _ : state) {
        // One iteration is a full walk of the file. Items are the records read, summed over the
        // walks, so the reported rate is per record and not per walk.
        orv::Status s = handle.ReadFirst(key, buffer, sizeof buffer, &length, 0);
        while (s == orv::status::Ok) {
            ++records;
            s = handle.ReadNext(buffer, sizeof buffer, &length, 0);
        }
        if (s != orv::status::EndOfFile)
            state.SkipWithError("walk ended early");
    }
    state.SetItemsProcessed(records);
    handle.Close();
}
BENCHMARK(ReadNextThroughHandle)->Arg(0)->Arg(1)->ArgName("key");

void ReadNextLocalFile(benchmark::State& state) {
    const auto key = static_cast<std::uint16_t>(state.range(0));
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/orv-handle-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/walk.orv";
    orv::FileDefinition def;
    def.recordLength = 32;
    def.pageSize = 4096;
    def.keyCount = 2;
    // Positions count from 1 here: the segments at 1 and 5 are r[0] to r[3] and r[4] to r[5], the
    // same key layout as in the in-memory benchmark.
    def.segments.push_back({1, 4, 0});
    def.segments.push_back({5, 2, orv::kSegDuplicates});
    {
        // The inner block destroys the handle before the folder with its file is removed.
        orv::Cihandle handle;
        orv::Status s = handle.OpenOrCreate(path, 3 | orv::kOpenNoWriteThrough, &def, nullptr,
                                            nullptr, nullptr, nullptr);
        // A failed open skips the loop and a failed insert stops it, so s keeps the first bad
        // status for the message below. Filling the file is finished before timing starts.
        for (int i = 0; i < kRecords && s == orv::status::Ok; ++i) {
            std::array<std::uint8_t, 32> r{};
            const auto g = static_cast<std::uint16_t>(i % 100);
            r[0] = static_cast<std::uint8_t>(i >> 24);
            r[1] = static_cast<std::uint8_t>(i >> 16);
            r[2] = static_cast<std::uint8_t>(i >> 8);
            r[3] = static_cast<std::uint8_t>(i);
            r[4] = static_cast<std::uint8_t>(g >> 8);
            r[5] = static_cast<std::uint8_t>(g);
            s = handle.Insert(r.data(), 32, 0);
        }
        if (s == orv::status::Ok) {
            std::uint8_t buffer[32];
            std::uint16_t length = 0;
            std::int64_t records = 0;
            for (auto _ : state) {
                s = handle.ReadFirst(key, buffer, sizeof buffer, &length, 0);
                while (s == orv::status::Ok) {
                    ++records;
                    s = handle.ReadNext(buffer, sizeof buffer, &length, 0);
                }
                if (s != orv::status::EndOfFile) {
                    state.SkipWithError("walk ended early");
                    break;
                }
            }
            state.SetItemsProcessed(records);
        } else {
            state.SkipWithError(
                ("the local file stores no records (status " + std::to_string(s) + ")").c_str());
        }
    }
    std::filesystem::remove_all(folder);
}
// Under key 1, 99 of every 100 records are followed by another of the same value, so nearly all
// steps stay inside a chain.
BENCHMARK(ReadNextLocalFile)->Arg(0)->Arg(1)->ArgName("key");

} // namespace

BENCHMARK_MAIN();
