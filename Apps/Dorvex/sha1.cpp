#include "sha1.h"

#include <cstdio>
#include <memory>
#include <new>
#include <openssl/evp.h>

namespace {

// SHA-1 is fetched from the provider once; contexts are initialised from it.
const EVP_MD* Sha1Digest() {
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return digest;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

CSha1::CSha1() : m_context(EVP_MD_CTX_new()) {
    if (m_context == nullptr)
        throw std::bad_alloc();
    Reset();
}

CSha1::~CSha1() {
    EVP_MD_CTX_free(m_context); // wipes the hash state
}

void CSha1::Reset() {
    EVP_DigestInit_ex2(m_context, Sha1Digest(), nullptr);
}

void CSha1::Update(const void* bytes, std::uint32_t count) {
    if (count > 0)
        EVP_DigestUpdate(m_context, bytes, count);
}

bool CSha1::HashFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file)
        return false;
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return false;
    const off_t length = ftello(file.get());
    if (length < 0 || fseeko(file.get(), 0, SEEK_SET) != 0)
        return false;
    unsigned char chunk[kFileChunk];
    for (off_t left = length; left > 0;) {
        const std::size_t want =
            left < static_cast<off_t>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk;
        const std::size_t got = std::fread(chunk, 1, want, file.get());
        if (got == 0)
            return false;
        Update(chunk, static_cast<std::uint32_t>(got));
        left -= static_cast<off_t>(got);
    }
    return true;
}

void CSha1::Final() {
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_context, m_digest, &size);
    // Resetting clears what the context held of the message.
    EVP_MD_CTX_reset(m_context);
    Reset();
}

bool CSha1::ReportHash(char* output) const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        output[2 * i] = kHex[m_digest[i] >> 4];
        output[2 * i + 1] = kHex[m_digest[i] & 0x0F];
    }
    output[2 * kDigestSize] = '\0';
    return true;
}
