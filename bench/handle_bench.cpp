// ReadNext through a handle: records per second. The file is the in-memory
// record file of the handle tests, so the figures measure the handle layer
// (position keeping, the choice between following links and searching the
// key again) without disk or cache; a local or remote file adds its own cost
// on top. Unique key: every step searches the key again. Duplicates: steps
// inside a chain read by the known next address.
#include "orv/handle/ihandle.h"
#include "orv/tests/support/fake_idxfile.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kRecords = 10000;

void ReadNextThroughHandle(benchmark::State& state) {
    const auto key = static_cast<std::uint16_t>(state.range(0));
    orvtest::FakeIdxfile file(8, {{0, 4, false}, {4, 2, true}});
    for (int i = 0; i < kRecords; ++i) {
        const auto g = static_cast<std::uint16_t>(i % 100);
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

} // namespace

BENCHMARK_MAIN();
