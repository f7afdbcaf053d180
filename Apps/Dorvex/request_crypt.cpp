/*
 * Runs AES-CFB through OpenSSL for both directions with one helper, and draws random vectors. Each
 * call owns its cipher context, which the unique_ptr frees on every return path.
 */
#include "request_crypt.h"

#include <climits>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool aes_cfb(bool encrypt, const AesKey& key, const AesVector& vector, std::string_view input,
             char* output) {
    // EVP takes an int length; the texts of requests are far shorter.
    if (input.size() > INT_MAX)
        return false;
    // A null context is caught before the set-up call uses it.
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(),
                                  vector.data(), encrypt ? 1 : 0) != 1)
        return false;
    auto* out = reinterpret_cast<unsigned char*>(output);
    int written = 0;
    int tail = 0;
    // CFB gives one byte out per byte in, so 5 bytes must give 5 and the final step none; any
    // other count is a failure. The final step runs only after a complete update.
    return EVP_CipherUpdate(ctx.get(), out, &written,
                            reinterpret_cast<const unsigned char*>(input.data()),
                            static_cast<int>(input.size())) == 1 &&
           static_cast<std::size_t>(written) == input.size() &&
           EVP_CipherFinal_ex(ctx.get(), out + written, &tail) == 1 && tail == 0;
}

} // namespace

bool aes_cfb_encrypt(const AesKey& key, const AesVector& vector, std::string_view input,
                     char* output) {
    return aes_cfb(true, key, vector, input, output);
}

bool aes_cfb_decrypt(const AesKey& key, const AesVector& vector, std::string_view input,
                     char* output) {
    return aes_cfb(false, key, vector, input, output);
}

bool draw_reply_vector(AesVector& vector) {
    // RAND_bytes returns 1 only on success, so other results count as failure.
    return RAND_bytes(vector.data(), static_cast<int>(vector.size())) == 1;
}
