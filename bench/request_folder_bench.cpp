// Request files through the request folder with the fake runtime program,
// against process_daemon_request called directly on the same text in the same
// run (the floor: what the folder adds is listing, opening, reading, deleting
// the request and writing the reply file).
//
//   BM_ProcessDirect         process_daemon_request alone
//   BM_ScanBatch/64          one scan of 64 request files
//   BM_LoopBatch/64          64 files dropped into the folder of a running
//                            request-folder loop, until the last reply is there
//   BM_LoopPickUp            one file dropped into the folder of the running
//                            loop, waiting in its wait: pickup_us is the time
//                            until the scan begins, latency_us until the reply
//                            is there (the time is that of one iteration less
//                            a pause of 20 ms between them)
// items_per_second is requests (files) per second.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "daemon_pool.h"
#include "request_folder.h"
#include "runtime_bench_env.h"

#include "platform/folder_change.h"
#include "platform/wait.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_root;     // the benchmark's temporary folder
std::string g_requests; // the request folder, ending in '/'
std::string g_staging;  // where files are written before they are dropped

// Writes a request file outside the folder, then moves it in, as a program
// that drops finished files does.
void Drop(const std::string& name) {
    const std::string staged = g_staging + name;
    std::ofstream(staged, std::ios::binary) << kBenchRequest;
    fs::rename(staged, g_requests + name);
}

std::string Name(int i) {
    return "r" + std::to_string(i) + ".RQX";
}
std::string Reply(int i) {
    return g_requests + "r" + std::to_string(i) + ".RPX";
}

void Clear() {
    for (const auto& entry : fs::directory_iterator(g_requests))
        fs::remove(entry.path());
}

void BM_ProcessDirect(benchmark::State& state) {
    CDaemonCore core;
    for (auto _ : state) {
        std::string response;
        if (core.process_daemon_request(kBenchRequest, response, 1, "LOCAL") != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessDirect)->UseRealTime();

void BM_ScanBatch(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    RequestFolderPass pass;
    pass.folders = {{g_requests, "*.RQX", false}};
    pass.marker_checked = true;
    for (auto _ : state) {
        state.PauseTiming();
        Clear();
        for (int i = 0; i < files; ++i)
            Drop(Name(i));
        state.ResumeTiming();
        scan_request_folder(pass);
    }
    if (!fs::exists(Reply(files - 1)))
        state.SkipWithError("no reply");
    state.SetItemsProcessed(state.iterations() * files);
    Clear();
}
BENCHMARK(BM_ScanBatch)->Arg(64)->UseRealTime();

// The request-folder loop on a thread of its own, with the real scan; the
// scan's start is noted for the pick-up time.
class RunningLoop {
public:
    RunningLoop() {
        g_daemon_hooks.maintain_daemon_pool = maintain_daemon_pool;
        g_daemon_hooks.stop_all_daemon_processes = [] {}; // the pool outlives the loop
        g_daemon_hooks.scan_request_folder = [this](RequestFolderPass& pass) {
            Clock::rep none = 0;
            scan_began_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            scan_request_folder(pass);
        };
        g_stop_requested = false;
        thread_ = std::thread([] { CDaemonCore().watch_request_folder(); });
        watch_.Open(g_requests);
    }
    ~RunningLoop() {
        g_stop_requested = true;
        signal_wake_event();
        thread_.join();
        g_daemon_hooks = {};
        g_stop_requested = false;
    }

    // Waits (up to 10 s) until the file exists, or is gone, watching the
    // folder.
    bool WaitFor(const std::string& path) { return WaitUntil(path, true); }
    bool WaitGone(const std::string& path) { return WaitUntil(path, false); }
    // The start of the first scan since ForgetScans.
    Clock::time_point ScanBegan() const {
        return Clock::time_point(Clock::duration(scan_began_.load()));
    }
    void ForgetScans() { scan_began_ = 0; }

private:
    bool WaitUntil(const std::string& path, bool exists) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        const int handles[] = {watch_.fd()};
        while (fs::exists(path) != exists) {
            if (Clock::now() >= end)
                return false;
            platform::wait_for_any(handles, 10);
            watch_.Rearm();
        }
        return true;
    }

    std::thread thread_;
    std::atomic<Clock::rep> scan_began_{0};
    platform::FolderChangeNotification watch_;
};

void BM_LoopBatch(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    Clear();
    RunningLoop loop;
    for (auto _ : state) {
        state.PauseTiming();
        Clear();
        for (int i = 0; i < files; ++i)
            std::ofstream(g_staging + Name(i), std::ios::binary) << kBenchRequest;
        state.ResumeTiming();
        for (int i = 0; i < files; ++i)
            fs::rename(g_staging + Name(i), g_requests + Name(i));
        bool replied = true;
        for (int i = 0; i < files && replied; ++i)
            replied = loop.WaitFor(Reply(i)) && loop.WaitGone(g_requests + Name(i));
        if (!replied) {
            state.SkipWithError("no reply within 10 s");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_LoopBatch)->Arg(64)->UseRealTime();

void BM_LoopPickUp(benchmark::State& state) {
    Clear();
    RunningLoop loop;
    double pickup = 0;
    double latency = 0;
    int i = 0;
    for (auto _ : state) {
        // The loop is back in its wait (the passes that its own reply and
        // deletion set off are over) before the next file comes.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.ForgetScans();
        state.ResumeTiming();
        const auto dropped = Clock::now();
        Drop(Name(i));
        if (!loop.WaitFor(Reply(i))) {
            state.SkipWithError("no reply within 10 s");
            break;
        }
        latency += Micros(Clock::now() - dropped);
        pickup += Micros(loop.ScanBegan() - dropped);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["pickup_us"] = benchmark::Counter(pickup, benchmark::Counter::kAvgIterations);
    state.counters["latency_us"] = benchmark::Counter(latency, benchmark::Counter::kAvgIterations);
    Clear();
}
BENCHMARK(BM_LoopPickUp)->UseRealTime();

void SetUp() {
    // Only a change in the folder ends the loop's wait.
    g_root = set_up_runtime_pool({2, 1, 4, 300});
    g_requests = g_root + "/Requests/";
    g_staging = g_root + "/staging/";
    fs::create_directory(g_requests);
    fs::create_directory(g_staging);
    g_request_folder = g_requests;
}

} // namespace

int main(int argc, char** argv) {
    return run_benchmarks(argc, argv, SetUp, [] { tear_down_runtime_pool(g_root); });
}
