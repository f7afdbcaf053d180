// A 1 MiB web request through the web request handler, encrypted, with the
// fake runtime mirroring it back (so the reply is 1 MiB to encrypt as well),
// against the same plain document through process_daemon_request alone and a
// bare AES-128-CFB pass (OpenSSL EVP) over the same bytes, in one run.
// bytes_per_second counts the request document's bytes; latency_us is the mean
// time of one request or pass.
#include "daemon_config.h"
#include "daemon_core.h"
#include "runtime_bench_env.h"
#include "request_crypt.h"
#include "web_request.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace http = boost::beast::http;

constexpr std::size_t kDocumentSize = 1 << 20;

std::string g_document;  // 1 MiB of request document
std::string g_encrypted; // its encrypted body
AesVector g_vector;

template <typename Step> void Measure(benchmark::State& state, Step step) {
    time_steps(state, step);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_document.size()));
}

void BM_WebRequestEncrypted(benchmark::State& state) {
    CDaemonCore core;
    WebRequest request{http::verb::post, "/web", 11};
    request.set(http::field::content_type, kEncryptedContentType);
    request.body() = g_encrypted;
    Measure(state, [&] {
        WebResponse response;
        core.handle_web_request(request, response, nullptr);
        return response.result_int() == 200 && response.body().size() > kDocumentSize / 2;
    });
}
BENCHMARK(BM_WebRequestEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessDaemonRequestPlain(benchmark::State& state) {
    CDaemonCore core;
    Measure(state, [&] {
        std::string reply;
        return core.process_daemon_request(g_document.c_str(), reply, 1, "ONLINE") == 200 &&
               reply.size() > kDocumentSize / 2;
    });
}
BENCHMARK(BM_ProcessDaemonRequestPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvpPass(benchmark::State& state) {
    std::string out(g_document.size(), '\0');
    Measure(state, [&] { return aes_cfb_decrypt(g_crypt_key, g_vector, g_document, out.data()); });
}
BENCHMARK(BM_EvpPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrepareRequest() {
    derive_crypt_key("000102030405060708090a0b0c0d0e0f", g_crypt_key);
    g_crypt_key_length = 16;

    // The runtime mirrors the document back.
    g_document = R"(<request xmlns="urn:skarvel" mode="mirror">)";
    const std::string end = "</request>";
    const std::string line = "<line>" + std::string(56, 'x') + "</line>\n";
    while (g_document.size() + line.size() + end.size() <= kDocumentSize)
        g_document += line;
    g_document.append(kDocumentSize - end.size() - g_document.size(), ' ');
    g_document += end;
    for (std::size_t i = 0; i < g_vector.size(); ++i)
        g_vector[i] = static_cast<std::uint8_t>(i * 7);
    g_encrypted.assign(g_vector.begin(), g_vector.end());
    g_encrypted.resize(kAesBlockSize + g_document.size());
    aes_cfb_encrypt(g_crypt_key, g_vector, g_document, g_encrypted.data() + kAesBlockSize);
}

} // namespace

int main(int argc, char** argv) {
    // One process ready.
    std::string folder;
    return run_benchmarks(
        argc, argv,
        [&] {
            folder = set_up_runtime_pool({1, 0, 1, 30});
            PrepareRequest();
        },
        [&] { tear_down_runtime_pool(folder); });
}
