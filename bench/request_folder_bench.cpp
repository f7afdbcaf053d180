// Request files through the request folder with the fake runtime program,
// against process_daemon_request called directly on the same text in the same
// iterations (the floor: what the folder adds is listing, opening, probing and
// reading the file, deleting it and writing the reply file, and for the loop
// its waits and passes). Each iteration measures both sides one after the
// other, so that the machine's load weighs on both alike.
//
//   BM_ScanBatch/64/R   one scan of 64 request files
//   BM_LoopBatch/64/R   64 files dropped into the folder of a running
//                       request-folder loop, until every reply is there
//     R is 1 for the fake runtime, 0 for requests forwarded to a target that
//     answers at once (no runtime: what is left is the folder's own cost)
//     items_per_second: files through the folder per second (the time
//     measured); direct_per_s: the same requests through
//     process_daemon_request per second; cost_us: what the folder adds to
//     each request, in microseconds
//   BM_LoopPickUp     one file dropped into the folder of the running loop,
//                     waiting in its wait: pickup_us is the time until the
//                     scan begins, latency_us until the reply is there (the
//                     time is that of one iteration less a pause of 20 ms
//                     between them)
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
    std::string name = "r";
    name += std::to_string(i);
    name += ".RQX";
    return name;
}
std::string Reply(int i) {
    return g_requests + "r" + std::to_string(i) + ".RPX";
}

void Clear() {
    for (const auto& entry : fs::directory_iterator(g_requests))
        fs::remove(entry.path());
}

// Requests served by the fake runtime, or forwarded to a target that answers
// at once, while it lives.
class ServedBy {
public:
    explicit ServedBy(bool runtime) {
        g_forward_mode = !runtime;
        g_daemon_hooks.post_to_daemon = [](const std::string&, const std::string&,
                                           std::string* reply) {
            *reply += "<forwarded/>";
            return 200;
        };
    }
    ~ServedBy() {
        g_forward_mode = false;
        g_daemon_hooks.post_to_daemon = nullptr;
    }
};

// Serves the batch's requests through process_daemon_request; the time taken.
Clock::duration ServeDirectly(int files) {
    CDaemonCore core;
    const auto began = Clock::now();
    for (int i = 0; i < files; ++i) {
        std::string response;
        core.process_daemon_request(kBenchRequest, response, 1, "LOCAL");
    }
    return Clock::now() - began;
}

// The counters that set the folder against the direct calls.
void Compare(benchmark::State& state, int files, Clock::duration folder, Clock::duration direct) {
    const double n = static_cast<double>(state.iterations()) * files;
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.counters["direct_per_s"] = n / std::chrono::duration<double>(direct).count();
    state.counters["cost_us"] = (Micros(folder) - Micros(direct)) / n;
}

void BM_ScanBatch(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const ServedBy served(state.range(1) != 0);
    RequestFolderPass pass;
    pass.folders = {{g_requests, "*.RQX", false}};
    pass.marker_checked = true;
    Clock::duration folder{}, direct{};
    for (auto _ : state) {
        direct += ServeDirectly(files);
        Clear();
        for (int i = 0; i < files; ++i)
            Drop(Name(i));
        const auto began = Clock::now();
        scan_request_folder(pass);
        const auto took = Clock::now() - began;
        folder += took;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    if (!fs::exists(Reply(files - 1)))
        state.SkipWithError("no reply");
    Compare(state, files, folder, direct);
    Clear();
}
BENCHMARK(BM_ScanBatch)->Args({64, 1})->Args({64, 0})->UseManualTime();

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
    const ServedBy served(state.range(1) != 0);
    RunningLoop loop;
    Clock::duration folder{}, direct{};
    for (auto _ : state) {
        direct += ServeDirectly(files);
        Clear();
        for (int i = 0; i < files; ++i)
            std::ofstream(g_staging + Name(i), std::ios::binary) << kBenchRequest;
        const auto began = Clock::now();
        for (int i = 0; i < files; ++i)
            fs::rename(g_staging + Name(i), g_requests + Name(i));
        bool replied = true;
        for (int i = 0; i < files && replied; ++i)
            replied = loop.WaitFor(Reply(i)) && loop.WaitGone(g_requests + Name(i));
        const auto took = Clock::now() - began;
        if (!replied) {
            state.SkipWithError("no reply within 10 s");
            break;
        }
        folder += took;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    Compare(state, files, folder, direct);
}
BENCHMARK(BM_LoopBatch)->Args({64, 1})->Args({64, 0})->UseManualTime();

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
