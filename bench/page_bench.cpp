// Page cache and bracket costs: cached page reads in read brackets on a
// private and a shared file (the shared one pays for the reader lock and the
// stamp revalidation), and update brackets that change one page (the shared
// one pays for the queue, the writer range and the update mark).
#include "orv/file/xfile.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace orv;

// Times read and update brackets on a freshly created file that BenchFile opens and cleans up. The
// private and shared runs share all their code and differ only in the process open mode, 3 or 1,
// which is set before the file is opened. That mode and the page cache are not tied to one
// BenchFile, so one must be gone before the next is made. Each loop holds the file lock around its
// whole bracket.
class BenchFile {
public:
    explicit BenchFile(int processOpenMode) {
        char tmpl[] = "/tmp/orv-bench-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        path_ = dir_ + "/bench.orv";
        FileDefinition def;
        def.recordLength = 100;
        def.pageSize = 4096;
        def.keyCount = 8;
        // Eight keys of 4 bytes side by side, at positions 1, 5, 9 and so on to 29.
        for (std::uint16_t k = 0; k < 8; ++k)
            def.segments.push_back({std::uint16_t(1 + 4 * k), 4, 0});
        ResetLibrarySettings();
        Cxfile::CreateLocal(path_, def, 3, nullptr);
        SetProcessOpenMode(processOpenMode);
        SetFlushModeSetting(0);
        Cxfile::OpenLocal(Handle(), path_, 3, nullptr, nullptr, &file_);
    }
    ~BenchFile() {
        // The file is released through the handle that opened it, before the page cache goes; the
        // settings are reset last, so the next run does not inherit this mode.
        if (file_)
            file_->Release(Handle());
        ReleasePageCache();
        ResetLibrarySettings();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Cxfile* file() { return file_; }
    bool ok() const { return file_ != nullptr; }

private:
    Cfilehandle* Handle() { return &handle_; }
    std::string dir_, path_;
    Cfilehandle handle_;
    Cxfile* file_ = nullptr;
};

void ReadBrackets(benchmark::State& state, int mode) {
    BenchFile bench(mode);
    if (!bench.ok()) {
        state.SkipWithError("cannot open the file");
        return;
    }
    Cxfile* f = bench.file();
    std::uint32_t page = 1;
    for (auto _ : state) {
        std::lock_guard<orv::Crwlock> guard(f->FileLock());
        f->BeginRead();
        CPageBuffer* b = nullptr;
        for (int i = 0; i < 4; ++i) {
            f->GetPage(page, &b);
            // Cycles through pages 1 to 9 across iterations: 1 2 3 4, then 5 6 7 8, then 9 1 2 3.
            page = page % 9 + 1;
        }
        benchmark::DoNotOptimize(b);
        f->EndRead();
    }
    state.counters["page_reads"] = static_cast<double>(f->Counters().pageReads);
}

void UpdateBrackets(benchmark::State& state, int mode) {
    BenchFile bench(mode);
    if (!bench.ok()) {
        state.SkipWithError("cannot open the file");
        return;
    }
    Cxfile* f = bench.file();
    std::uint8_t n = 0;
    for (auto _ : state) {
        std::lock_guard<orv::Crwlock> guard(f->FileLock());
        f->BeginUpdate();
        CPageBuffer* b = nullptr;
        f->GetPage(9, &b);
        if (b) {
            // The value differs from the previous round's, even when 255 wraps to 0, so the page
            // really changes each time.
            b->Data()[100] = ++n;
            CPageFile::MarkDirty(b);
        }
        f->EndUpdate(false);
    }
}

void BM_CachedReadsPrivate(benchmark::State& s) {
    ReadBrackets(s, 3);
}
void BM_CachedReadsShared(benchmark::State& s) {
    ReadBrackets(s, 1);
}
void BM_UpdateBracketPrivate(benchmark::State& s) {
    UpdateBrackets(s, 3);
}
void BM_UpdateBracketShared(benchmark::State& s) {
    UpdateBrackets(s, 1);
}

BENCHMARK(BM_CachedReadsPrivate);
BENCHMARK(BM_CachedReadsShared);
BENCHMARK(BM_UpdateBracketPrivate);
BENCHMARK(BM_UpdateBracketShared);

} // namespace

BENCHMARK_MAIN();
