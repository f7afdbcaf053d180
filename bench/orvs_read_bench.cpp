// Exact reads through the server over loopback against an echo floor: N
// client connections at once, each sending exact-read requests for random
// keys of one shared record file and waiting for each answer. The floor is a
// blocking server with a thread per connection that answers every request
// frame with a frame of the same size as the server's answer, so both sides
// move the same bytes through the same client. The two take five turns each,
// one after the other, with a fifth of the requests a turn. Reports requests
// per second of each and the ratio server / floor, in one run, for 1 and 16
// connections and two settings:
//   cached:   a page cache that holds the file (64 MiB), CRCs checked on reads
//             from the disk (crcmode 2);
//   defaults: the shipped orv.ini defaults (maxcachebuffers 2000, which gives
//             2100 KB, and crcmode 2).
// At 1 connection each setting runs in three placements of the threads:
//   system:   where the scheduler puts them;
//   apart:    the client threads on one processor, the threads of the server
//             and of the floor on another (as with clients on other machines);
//   together: all on one processor.
// On the virtual machine this was written on, a round trip within one
// processor took about half as long as one between two, and the scheduler
// kept an answering thread on its client's processor more often the sooner
// it answered: placed by the system, the floor's thread shared the client's
// processor in more of its round trips than the server's did, by an amount
// that changed from turn to turn. The fixed placements give both sides the
// same round trips.
// The file holds ORV_READ_BENCH_RECORDS records of 100 bytes (100000 unless
// set), 4 KiB pages, over 10 MB: more than the default cache holds.
#include "loopback_server.h"
#include "server_config.h"
#include "tests/tcp_client.h"

#include "orv/file/xfile.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvsnet::Bytes;
using orvsnet::TcpClient;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kRecordLength = 100;
constexpr std::uint16_t kKeyLength = 8;
constexpr std::uint8_t kExact = 1;

std::size_t RecordCount() {
    const char* v = std::getenv("ORV_READ_BENCH_RECORDS");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 100000u;
}

// Record i: its key is "R" and 7 digits, the rest a pattern of i.
Bytes Record(std::size_t i) {
    Bytes r(kRecordLength);
    char key[24];
    std::snprintf(key, sizeof key, "R%07zu", i);
    std::memcpy(r.data(), key, kKeyLength);
    for (std::size_t j = kKeyLength; j < r.size(); ++j)
        r[j] = static_cast<std::uint8_t>(i * 31 + j);
    return r;
}

// Writes the file directly through the engine (faster than over the wire).
bool CreateFile(const std::string& path, std::size_t count) {
    orv::FileDefinition def;
    def.recordLength = kRecordLength;
    def.pageSize = 4096;
    def.keyCount = 1;
    def.segments.push_back({1, kKeyLength, 0});
    if (orv::Cxfile::CreateLocal(path, def, 3, nullptr) != orv::status::Ok)
        return false;
    orv::Cfilehandle h;
    orv::Cxfile* f = nullptr;
    if (orv::Cxfile::OpenLocal(&h, path, 3, nullptr, nullptr, &f) != orv::status::Ok)
        return false;
    bool ok = true;
    std::mt19937 rng(7);
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
        const Bytes r = Record(i);
        if (f->Insert(&h, r.data(), kRecordLength, 0, false) != orv::status::Ok) {
            ok = false;
            break;
        }
    }
    f->Release(&h);
    return ok;
}

enum class Placement { System = 0, Apart = 1, Together = 2 };

const char* PlacementName(Placement placement) {
    switch (placement) {
    case Placement::Apart:
        return "apart";
    case Placement::Together:
        return "together";
    default:
        return "system";
    }
}

// The processors this process may run on, lowest first.
std::vector<int> AllowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

// Holds the calling thread, and so the threads it starts meanwhile, on one
// processor at a time; the thread's own set of processors comes back when the
// pin ends.
class ThreadPin {
public:
    ThreadPin() { saved_ = ::sched_getaffinity(0, sizeof set_, &set_) == 0; }
    ~ThreadPin() {
        if (saved_ && moved_)
            ::sched_setaffinity(0, sizeof set_, &set_);
    }
    ThreadPin(const ThreadPin&) = delete;
    ThreadPin& operator=(const ThreadPin&) = delete;

    // A negative processor leaves the thread where it may run.
    bool To(int cpu) {
        if (cpu < 0)
            return true;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        moved_ = true;
        return ::sched_setaffinity(0, sizeof one, &one) == 0;
    }

private:
    cpu_set_t set_{};
    bool saved_ = false;
    bool moved_ = false;
};

// The request frame of an exact read of record i through `handle`.
Bytes ReadFrame(std::uint16_t handle, std::size_t i) {
    orv::wire::RecordReadRequest read;
    read.handle = handle;
    read.key = 0;
    read.lockFlag = 0;
    read.readMode = kExact;
    read.bufferSize = 4096;
    read.keyLength = kKeyLength;
    const Bytes r = Record(i);
    std::memcpy(read.keyBytes.data(), r.data(), kKeyLength);
    orv::Ccombuffer request;
    orv::wire::EncodeRecordRead(request, read);
    Bytes frame;
    orv::wire::AppendFrame(frame, request.Data(), request.Length());
    return frame;
}

// The floor: answers each request frame with a fixed answer frame, one
// blocking thread per connection, reading whatever is waiting at once.
class EchoFloor {
public:
    explicit EchoFloor(Bytes answer) : answer_(std::move(answer)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~EchoFloor() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        for (int fd : connections_)
            ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : workers_)
            t.join();
        for (int fd : connections_)
            ::close(fd);
        ::close(listen_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Accept() {
        while (!stop_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections_.push_back(fd);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd) {
        std::vector<std::uint8_t> in(65536 + 2);
        std::size_t held = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, in.data() + held, in.size() - held, 0);
            if (n <= 0)
                return;
            held += static_cast<std::size_t>(n);
            std::size_t at = 0;
            while (held - at >= 2) {
                const std::size_t length = in[at] | (in[at + 1] << 8);
                if (held - at < 2 + length)
                    break;
                at += 2 + length;
                if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) <= 0)
                    return;
            }
            std::memmove(in.data(), in.data() + at, held - at);
            held -= at;
        }
    }

    Bytes answer_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<int> connections_; // touched by the acceptor only until it is joined
    std::vector<std::thread> workers_;
};

// Runs `requests` exact reads on every client at once, the keys of each
// client drawn from a sequence that `round` picks (one round's keys differ
// from another's); the seconds they took all together, or 0 when an answer
// was wrong.
double ReadLoad(std::vector<std::unique_ptr<TcpClient>>& clients,
                const std::vector<std::uint16_t>& handles, std::size_t records, int requests,
                bool checkAnswers, unsigned round = 0) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (std::size_t c = 0; c < clients.size(); ++c) {
        threads.emplace_back([&, c] {
            std::seed_seq seed{static_cast<unsigned>(c + 1), round};
            std::mt19937 rng(seed);
            TcpClient& client = *clients[c];
            orv::Ccombuffer reply;
            for (int i = 0; i < requests; ++i) {
                const std::size_t n = rng() % records;
                orv::Status status = 0;
                if (!client.SendBytes(ReadFrame(handles[c], n)) || !client.Receive(reply) ||
                    !orv::wire::ReadStatus(reply, status) || status != 0) {
                    ++failures;
                    return;
                }
                if (checkAnswers) {
                    orv::wire::RecordReply record;
                    if (!orv::wire::ReadRecordReply(reply, record) || record.record != Record(n))
                        ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failures.load() != 0 || seconds <= 0 ? 0 : seconds;
}

std::vector<std::unique_ptr<TcpClient>> Connect(std::uint16_t port, int connections) {
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int c = 0; c < connections; ++c)
        clients.push_back(std::make_unique<TcpClient>(port));
    return clients;
}

void BM_ExactReadsAgainstEchoFloor(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const bool defaults = state.range(1) != 0;
    const auto placement = static_cast<Placement>(state.range(2));
    // The client threads' processor and the servers' (-1: where the system puts them).
    int clientCpu = -1, serverCpu = -1;
    if (placement != Placement::System) {
        const std::vector<int> cpus = AllowedProcessors();
        if (cpus.empty() || (placement == Placement::Apart && cpus.size() < 2)) {
            state.SkipWithError("not enough processors for this placement");
            return;
        }
        clientCpu = cpus.front();
        serverCpu = placement == Placement::Apart ? cpus.back() : clientCpu;
    }
    ThreadPin pin;
    const int requests = connections == 1 ? 20000 : 4000;
    const std::size_t records = RecordCount();
    char folder[] = "/tmp/orvs-read-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/read.dat";
    orv::ResetLibrarySettings();
    orv::SetCrcModeSetting(2);
    orv::SetCacheByteLimit(defaults ? orvs::CacheBytesSetting(0) : std::size_t{64} << 20);
    double orvs = 0, floor = 0;
    bool ok = CreateFile(path, records);
    orv::ReleasePageCache();
    Bytes answer;
    if (ok) {
        // The servers' threads start on the servers' processor and keep it;
        // every client thread starts on the clients'.
        ok = pin.To(serverCpu);
        orvsbench::LoopbackServer server;
        ok = ok && pin.To(clientCpu);
        auto clients = Connect(server.Port(), connections);
        std::vector<std::uint16_t> handles;
        for (auto& client : clients) {
            const long handle = client->Hello() == 0 ? client->OpenFile(path) : -1;
            ok = ok && handle >= 0;
            handles.push_back(static_cast<std::uint16_t>(handle));
        }
        // One read to learn the answer's size; then every record once, so
        // that a cache that holds the file holds it before the clock starts.
        if (ok && clients[0]->SendBytes(ReadFrame(handles[0], 0))) {
            orv::Ccombuffer reply;
            ok = clients[0]->Receive(reply);
            Bytes frame;
            orv::wire::AppendFrame(frame, reply.Data(), reply.Length());
            answer = frame;
        }
        ok = ok && ReadLoad(clients, handles, records, 200, true) > 0;
        for (std::size_t i = 0; ok && !defaults && i < records; i += 1) {
            orv::Ccombuffer reply;
            ok = clients[0]->SendBytes(ReadFrame(handles[0], i)) && clients[0]->Receive(reply);
        }
        ok = ok && pin.To(serverCpu);
        EchoFloor echo(answer);
        ok = ok && pin.To(clientCpu);
        auto echoClients = Connect(echo.Port(), connections);
        const std::vector<std::uint16_t> echoHandles(echoClients.size(), 1);
        // The two sides take turns, a share of the requests each time, so
        // that a machine whose speed drifts during the run weighs on both
        // alike.
        constexpr int kTurns = 5;
        const int share = requests / kTurns;
        double orvsSeconds = 0, floorSeconds = 0;
        for (auto _ : state) {
            for (int turn = 0; ok && turn < kTurns; ++turn) {
                const unsigned round = static_cast<unsigned>(turn) + 1;
                const double a = ReadLoad(clients, handles, records, share, false, round);
                const double b = ReadLoad(echoClients, echoHandles, records, share, false, round);
                ok = a > 0 && b > 0;
                orvsSeconds += a;
                floorSeconds += b;
            }
        }
        const double reads = static_cast<double>(share) * kTurns * connections;
        if (ok) {
            orvs = reads / orvsSeconds;
            floor = reads / floorSeconds;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    orv::ReleasePageCache();
    orv::ResetLibrarySettings();
    if (orvs <= 0 || floor <= 0) {
        state.SkipWithError("a side failed");
        return;
    }
    state.counters["orvs_reads/s"] = orvs;
    state.counters["floor_reads/s"] = floor;
    state.counters["ratio"] = orvs / floor;
    std::printf("%-8s %2d connection(s), %-8s: orvs %8.0f reads/s, echo floor %8.0f reads/s, ratio %.2f\n",
                defaults ? "defaults" : "cached", connections, PlacementName(placement), orvs, floor,
                orvs / floor);
}

BENCHMARK(BM_ExactReadsAgainstEchoFloor)
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 0, 2})
    ->Args({16, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 2})
    ->Args({16, 1, 0})
    ->ArgNames({"connections", "defaults", "placement"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
