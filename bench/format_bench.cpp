// Throughput of the page stamp and of record compression on 4 KiB pages. The
// page CRC is measured against its byte-at-a-time form in the same run:
// Crc15AgainstBytewise first checks that both agree on random pages of every
// page size, then times them alternately on the same pages and reports
// speedup (byte-at-a-time time / time). Crc15InForm times each form the
// processor has on one page: form 0 byte at a time, 1 sixteen bytes a step
// through tables, 2 carry-less multiplication in 128-bit registers, 3 in
// 512-bit registers (Crc15 takes the fastest).
#include "orv/format/compression.h"
#include "orv/format/crc15.h"

#include "orv/format/page.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace orv::format;

constexpr std::size_t kPage = 4096;

// The generator starts from a given seed, so a seed yields the same bytes in every run and results
// stay comparable between runs. Each byte keeps the low 8 bits of one draw.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed = 1234) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(gen());
    }
    return v;
}

// A record like those of the suite's files: text fields padded with spaces,
// zero-filled numbers, and some bytes without runs.
std::vector<std::uint8_t> TypicalRecord(std::size_t n) {
    // The fixed seed makes each call build the same record, so compression and expansion are timed
    // on identical data.
    std::mt19937 gen(99);
    std::vector<std::uint8_t> v;
    while (v.size() < n) {
        const unsigned kind = gen() % 3;
        // A stretch is 4 to 43 bytes long: gen() % 40 gives 0 to 39. The size test in the inner
        // loop cuts the last stretch short, so the result has exactly n bytes.
        const std::size_t len = 4 + gen() % 40;
        for (std::size_t i = 0; i < len && v.size() < n; ++i) {
            v.push_back(kind == 0   ? static_cast<std::uint8_t>('a' + gen() % 26)
                        : kind == 1 ? std::uint8_t{' '}
                                    : std::uint8_t{0});
        }
    }
    return v;
}

void BM_Crc15(benchmark::State& state) {
    auto page = RandomBytes(kPage);
    // Set-up comes before the loop, so its cost stays out of the measured time.
    InitCrc15();
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop a checksum whose result nobody reads.
        benchmark::DoNotOptimize(Crc15(page.data(), page.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_Crc15);

void BM_Crc15InForm(benchmark::State& state) {
    const auto form = static_cast<Crc15Form>(state.range(0));
    // A form the processor lacks must not be called, so the run ends here with an error before the
    // timed loop is entered.
    if (!Crc15FormAvailable(form)) {
        state.SkipWithError("this processor lacks the form");
        return;
    }
    auto page = RandomBytes(kPage);
    InitCrc15();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc15InForm(form, page.data(), page.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_Crc15InForm)
    ->Arg(static_cast<int>(Crc15Form::Bytewise))
    ->Arg(static_cast<int>(Crc15Form::Sliced))
    ->Arg(static_cast<int>(Crc15Form::CarryLess))
    ->Arg(static_cast<int>(Crc15Form::WideCarryLess))
    ->ArgName("form");

void BM_Crc15AgainstBytewise(benchmark::State& state) {
    InitCrc15();
    for (std::uint16_t size : kPageSizes) {
        // Seeds 1 to 100 give a hundred different pages for each page size. One mismatch ends the
        // benchmark, so no speedup is reported for forms that disagree.
        for (unsigned seed = 1; seed <= 100; ++seed) {
            const auto page = RandomBytes(size, seed);
            if (Crc15(page.data(), size) != Crc15Bytewise(page.data(), size)) {
                state.SkipWithError("the two forms differ");
                return;
            }
        }
    }
    // Sixteen pages of 4 KiB make one pass 64 KiB long, so the two clock readings around it weigh
    // little against the work between them.
    std::vector<std::vector<std::uint8_t>> pages;
    for (unsigned seed = 1; seed <= 16; ++seed) {
        pages.push_back(RandomBytes(kPage, seed));
    }
    using Clock = std::chrono::steady_clock;
    // This sums the time of Crc15, whichever form it picks on this processor; the other sum
    // belongs to the byte-at-a-time form.
    Clock::duration sliced{};
    Clock::duration bytewise{};
    for (auto _ : state) {
        // Both forms run within every iteration, so a change in clock speed or machine load during
        // the run touches both sums about equally and hardly shifts their ratio.
        auto began = Clock::now();
        for (const auto& page : pages) {
            benchmark::DoNotOptimize(Crc15(page.data(), kPage));
        }
        sliced += Clock::now() - began;
        began = Clock::now();
        for (const auto& page : pages) {
            benchmark::DoNotOptimize(Crc15Bytewise(page.data(), kPage));
        }
        bytewise += Clock::now() - began;
    }
    // Each page is counted once per iteration although both forms read it, so the byte rate
    // describes the pair together; the speedup counter compares them.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages.size() * kPage));
    // With 800 ticks byte at a time against 100 for Crc15 the counter shows 8. A zero divisor
    // gives 0 instead of a division by zero.
    state.counters["speedup"] =
        sliced.count() > 0 ? static_cast<double>(bytewise.count()) / sliced.count() : 0;
}
BENCHMARK(BM_Crc15AgainstBytewise);

void BM_StampAndCheck(benchmark::State& state) {
    auto page = RandomBytes(kPage);
    for (auto _ : state) {
        StampCrc15(page.data(), page.size());
        benchmark::DoNotOptimize(CheckCrc15(page.data(), page.size()));
    }
    // The factor 2 counts the page once for the stamp and once for the check: 8192 bytes per
    // iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage * 2);
}
BENCHMARK(BM_StampAndCheck);

void Compress(benchmark::State& state, const std::vector<std::uint8_t>& record) {
    // The buffer lives outside the loop, so iterations after the first can reuse its storage, and
    // its final size is still there for the ratio.
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        // The length is passed in 16 bits, so a record may hold at most 65535 bytes; the callers
        // here pass 4096.
        if (CompressRecord(record.data(), static_cast<std::uint16_t>(record.size()), out) != 0) {
            state.SkipWithError("compression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
    // Packed size over original size, so smaller is better: 1024 bytes from 4096 give 0.25. The
    // record must not be empty, since its size is the divisor.
    state.counters["ratio"] = static_cast<double>(out.size()) / record.size();
}

void Expand(benchmark::State& state, const std::vector<std::uint8_t>& record) {
    std::vector<std::uint8_t> packed;
    // Packing happens once, ahead of the loop, so only expansion is timed.
    CompressRecord(record.data(), static_cast<std::uint16_t>(record.size()), packed);
    std::vector<std::uint8_t> dest(record.size());
    for (auto _ : state) {
        std::size_t length = 0;
        if (ExpandRecord(packed.data(), packed.size(), dest.data(), dest.size(), &length) != 0) {
            state.SkipWithError("expansion failed");
            break;
        }
        benchmark::DoNotOptimize(dest.data());
    }
    // Counts expanded bytes, not packed ones, so the rate can be set beside that of compression
    // for the same record.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}

void BM_CompressTypical(benchmark::State& state) {
    Compress(state, TypicalRecord(kPage));
}
void BM_CompressRandom(benchmark::State& state) {
    Compress(state, RandomBytes(kPage));
}
void BM_CompressBlank(benchmark::State& state) {
    // The whole record is one run of 4096 equal bytes, the opposite extreme to the random record.
    Compress(state, std::vector<std::uint8_t>(kPage, ' '));
}
void BM_ExpandTypical(benchmark::State& state) {
    Expand(state, TypicalRecord(kPage));
}
void BM_ExpandRandom(benchmark::State& state) {
    Expand(state, RandomBytes(kPage));
}
void BM_ExpandBlank(benchmark::State& state) {
    Expand(state, std::vector<std::uint8_t>(kPage, ' '));
}
BENCHMARK(BM_CompressTypical);
BENCHMARK(BM_CompressRandom);
BENCHMARK(BM_CompressBlank);
BENCHMARK(BM_ExpandTypical);
BENCHMARK(BM_ExpandRandom);
BENCHMARK(BM_ExpandBlank);

} // namespace

BENCHMARK_MAIN();
