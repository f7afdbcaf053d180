// CSha1: SHA-1 digests (FIPS 180-4) of texts and files, computed by OpenSSL,
// reported as 40 upper-case hexadecimal digits. The update check hashes the
// daemon's executable and every download with it; the mail composer hashes
// mail texts.
//
// Calling order: Update or HashFile (once or more), Final, ReportHash. Final
// stores the digest and wipes the hash state, which then starts over as by
// Reset.
#pragma once

#include <cstdint>
#include <string>

struct evp_md_ctx_st;

class CSha1 {
public:
    static constexpr std::size_t kDigestSize = 20;
    // Characters of a reported digest, terminator included.
    static constexpr std::size_t kReportSize = 41;
    // Bytes read from a file at a time.
    static constexpr std::size_t kFileChunk = 8000;

    CSha1();
    ~CSha1();
    CSha1(const CSha1&) = delete;
    CSha1& operator=(const CSha1&) = delete;

    // Starts a new message.
    void Reset();
    // Adds count bytes to the message.
    void Update(const void* bytes, std::uint32_t count);
    // Adds the whole content of a file to the message (no Final). False when
    // the file cannot be opened, its length cannot be found, or a read ends
    // before that length.
    bool HashFile(const std::string& path);
    // Stores the digest of the message and wipes the hash state.
    void Final();
    // Writes the stored digest as 40 upper-case hexadecimal digits and a
    // terminating NUL into output (at least kReportSize characters).
    bool ReportHash(char* output) const;

private:
    evp_md_ctx_st* m_context;
    unsigned char m_digest[kDigestSize] = {};
};
