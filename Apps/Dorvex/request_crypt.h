// Encryption of web requests and their replies: AES-128 (FIPS-197) in CFB mode
// with 128-bit segments (NIST SP 800-38A), no padding, through OpenSSL's EVP
// interface. An encrypted body is the 16-byte initialisation vector followed
// by the text encrypted with it; the text keeps its length (a final partial
// block uses only as many keystream bytes as it needs). The key schedule is
// made anew for every call, so calls share nothing and run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t kAesBlockSize = 16;
using AesKey = std::array<std::uint8_t, 16>;
using AesVector = std::array<std::uint8_t, kAesBlockSize>;

// Encrypts or decrypts input with the key and vector into output, which holds
// at least input.size() bytes (and may be input's own bytes). False when the
// cipher could not be set up or run; output is then unspecified.
bool aes_cfb_encrypt(const AesKey& key, const AesVector& vector, std::string_view input,
                     char* output);
bool aes_cfb_decrypt(const AesKey& key, const AesVector& vector, std::string_view input,
                     char* output);

// A fresh vector for an encrypted reply, from OpenSSL's cryptographic random
// generator (safe from any thread). False when the generator failed.
bool draw_reply_vector(AesVector& vector);
