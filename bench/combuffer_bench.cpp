// Building and parsing wire messages. Writers grow the storage to exactly what
// they append, so building a message from scratch reallocates on every write;
// reusing a cleared buffer (as sessions do) does not.
#include "orv/sql/sql_wire_value.h"
#include "orv/wire/combuffer.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kWords = 30000; // a message near the 64 KB frame limit

void BuildFreshMessage(benchmark::State& state) {
    for (auto _ : state) {
        orv::Ccombuffer b;
        for (int i = 0; i < kWords; ++i)
            b.WriteU16(static_cast<std::uint16_t>(i));
        benchmark::DoNotOptimize(b.Data());
    }
}
BENCHMARK(BuildFreshMessage);

void BuildIntoClearedBuffer(benchmark::State& state) {
    orv::Ccombuffer b;
    for (auto _ : state) {
        b.Clear();
        for (int i = 0; i < kWords; ++i)
            b.WriteU16(static_cast<std::uint16_t>(i));
        benchmark::DoNotOptimize(b.Data());
    }
}
BENCHMARK(BuildIntoClearedBuffer);

class Discard final : public orv::SqlField {
public:
    bool IsNull() override { return true; }
    int Length() override { return 0; }
    const unsigned char* Text() override { return nullptr; }
    std::int64_t Int64() override { return 0; }
    double Double() override { return 0; }
    void SetNull() override {}
    void SetText(const char*, int n, orv::SqlDestructor) override { sum += n; }
    void SetBlob(const void*, int n, orv::SqlDestructor) override { sum += n; }
    void SetInt64(std::int64_t v) override { sum += v; }
    void SetDouble(double) override {}
    std::int64_t sum = 0;
};

void ReadSqlRow(benchmark::State& state) {
    orv::Ccombuffer b;
    for (int i = 0; i < 1000; ++i) {
        orv::WriteSqlInt64(b, i);
        orv::WriteSqlText(b, "some column text", 16);
        orv::WriteSqlDouble(b, 0.5);
    }
    for (auto _ : state) {
        b.SetReadOffset(0);
        Discard sink;
        while (b.Remaining() > 0)
            orv::ReadSqlValue(b, &sink);
        benchmark::DoNotOptimize(sink.sum);
    }
}
BENCHMARK(ReadSqlRow);

} // namespace

BENCHMARK_MAIN();
