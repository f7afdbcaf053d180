/*
 * Times orv::IsKnownStatus over the codes 0 to 499 in turn, wrapping to 0.
 */
#include "orv/os/status.h"

#include <benchmark/benchmark.h>

static void BM_IsKnownStatus(benchmark::State& state) {
    unsigned s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orv::IsKnownStatus(s));
        s = (s + 1) % 500;
    }
}
BENCHMARK(BM_IsKnownStatus);

BENCHMARK_MAIN();
