#include "request_crypt.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

template <typename Array> Array ArrayFromHex(const std::string& hex) {
    const std::string bytes = FromHex(hex);
    Array out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The CFB128-AES128 example of NIST SP 800-38A (F.3.13 and F.3.14).
const AesKey kKey = ArrayFromHex<AesKey>("2b7e151628aed2a6abf7158809cf4f3c");
const AesVector kVector = ArrayFromHex<AesVector>("000102030405060708090a0b0c0d0e0f");
const std::string kPlain = FromHex("6bc1bee22e409f96e93d7e117393172a"
                                   "ae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52ef"
                                   "f69f2445df4f9b17ad2b417be66c3710");
const std::string kCipher = FromHex("3b3fd92eb72dad20333449f8e83cfb4a"
                                    "c8a64537a0b3a93fcde3cdad9f1ce58b"
                                    "26751f67a3cbb140b1808cf187a4f4df"
                                    "c04b05357c5d1c0eeac4c66f9ff7f2e6");

TEST(RequestCrypt, PublishedCfbVectorBothWays) {
    // Whole blocks, a final partial block, one byte and nothing: a text keeps
    // its length and the bytes it has are those of the whole message.
    for (std::size_t length : {std::size_t{64}, std::size_t{20}, std::size_t{1}, std::size_t{0}}) {
        const std::string plain = kPlain.substr(0, length);
        std::string out(length, '\0');
        ASSERT_TRUE(aes_cfb_encrypt(kKey, kVector, plain, out.data())) << length;
        EXPECT_EQ(out, kCipher.substr(0, length)) << length;
        ASSERT_TRUE(aes_cfb_decrypt(kKey, kVector, out, out.data())) << length; // in place
        EXPECT_EQ(out, plain) << length;
    }
}

} // namespace
