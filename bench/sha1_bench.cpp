// CSha1 hashing a 64 MiB file against the system's sha1sum on the same file,
// in one run (the file stays in the page cache for both). bytes_per_second is
// the file's bytes hashed per second; sha1sum's figure includes starting it.
#include "sha1.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kFileSize = 64u << 20;
std::string g_path;

void BM_Sha1HashFile(benchmark::State& state) {
    for (auto _ : state) {
        CSha1 sha;
        if (!sha.HashFile(g_path)) {
            state.SkipWithError("cannot hash the file");
            break;
        }
        sha.Final();
        char report[CSha1::kReportSize];
        sha.ReportHash(report);
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

void BM_Sha1sum(benchmark::State& state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        char program[] = "/usr/bin/sha1sum";
        std::vector<char*> argv = {program, g_path.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("sha1sum failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    char path[] = "/tmp/sha1_bench.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return 1;
    g_path = path;
    std::vector<unsigned char> block(1 << 20);
    unsigned value = 12345;
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
        for (unsigned char& b : block)
            b = static_cast<unsigned char>((value = value * 1103515245u + 12345u) >> 24);
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            return 1;
    }
    ::close(fd);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::unlink(path);
    return 0;
}
