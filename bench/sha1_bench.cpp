// CSha1 hashing a file against the system's sha1sum on the same file, in one
// run (the file stays in the page cache for both): a 64 MiB file of random
// bytes (argument 0), and a download of the built Dorvex program as the update
// check verifies it (argument 1). bytes_per_second is the file's bytes hashed
// per second; sha1sum's figure includes starting it.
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
// The files hashed, by the benchmark's argument, and their sizes.
std::string g_paths[2];
std::int64_t g_sizes[2];

void BM_Sha1HashFile(benchmark::State& state) {
    const std::string& path = g_paths[state.range(0)];
    for (auto _ : state) {
        CSha1 sha;
        if (!sha.HashFile(path)) {
            state.SkipWithError("cannot hash the file");
            break;
        }
        sha.Final();
        char report[CSha1::kReportSize];
        sha.ReportHash(report);
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(state.iterations() * g_sizes[state.range(0)]);
}

void BM_Sha1sum(benchmark::State& state) {
    std::string path = g_paths[state.range(0)];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        char program[] = "/usr/bin/sha1sum";
        std::vector<char*> argv = {program, path.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("sha1sum failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * g_sizes[state.range(0)]);
}

BENCHMARK(BM_Sha1sum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1HashFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copies the built program to a download beside the random file; its size, or
// -1.
std::int64_t CopyProgram(const std::string& download) {
    const int in = ::open(MEROVANE_DORVEX, O_RDONLY | O_CLOEXEC);
    const int out = ::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    std::int64_t size = in >= 0 && out >= 0 ? 0 : -1;
    std::vector<char> piece(1 << 16);
    for (ssize_t got; size >= 0 && (got = ::read(in, piece.data(), piece.size())) != 0;) {
        if (got < 0 || ::write(out, piece.data(), static_cast<std::size_t>(got)) != got)
            size = -1;
        else
            size += got;
    }
    ::close(in);
    ::close(out);
    return size;
}

} // namespace

int main(int argc, char** argv) {
    char path[] = "/tmp/sha1_bench.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return 1;
    g_paths[0] = path;
    g_sizes[0] = static_cast<std::int64_t>(kFileSize);
    std::vector<unsigned char> block(1 << 20);
    unsigned value = 12345;
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
        for (unsigned char& b : block)
            b = static_cast<unsigned char>((value = value * 1103515245u + 12345u) >> 24);
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            return 1;
    }
    ::close(fd);
    g_paths[1] = g_paths[0] + ".Dorvex.tmp";
    g_sizes[1] = CopyProgram(g_paths[1]);
    if (g_sizes[1] < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::unlink(g_paths[0].c_str());
    ::unlink(g_paths[1].c_str());
    return 0;
}
