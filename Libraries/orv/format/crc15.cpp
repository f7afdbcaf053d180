#include "orv/format/crc15.h"

#include "orv/format/page.h"

namespace orv::format {

namespace {

constexpr std::uint16_t kPolynomial = 0x4599;

// The register is the remainder of everything shifted in so far modulo the
// polynomial P, so shifting n bytes in at once is
//   R' = R * x^(8n) + b_0 * x^(8(n-1)) + ... + b_(n-1)   (mod P)
// and every term can be looked up on its own: the slice tables hold
// v * x^(8m) mod P for each byte value v. Sixteen bytes go in per step; the
// register's two bytes count as the seventeenth and eighteenth.
constexpr std::size_t kSliceBytes = 16;
constexpr std::size_t kSliceTables = kSliceBytes + 2; // x^0 .. x^(8*17); x^0 is the byte itself

struct Crc15Tables {
    Crc15Table byte;                                      // v * x^15 mod P
    std::array<Crc15Table, kSliceTables> slice;           // v * x^(8m) mod P
};

// r * x mod P for a 15-bit r.
unsigned TimesX(unsigned r) {
    r <<= 1;
    return (r & 0x8000) ? (r ^ 0x8000 ^ kPolynomial) : r;
}

Crc15Tables BuildTables() {
    Crc15Tables t{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = v;
        for (int bit = 0; bit < 15; ++bit) {
            r = TimesX(r);
        }
        t.byte[v] = static_cast<std::uint16_t>(r);
        r = v;
        for (std::size_t m = 0; m < kSliceTables; ++m) {
            t.slice[m][v] = static_cast<std::uint16_t>(r);
            for (int bit = 0; bit < 8; ++bit) {
                r = TimesX(r);
            }
        }
    }
    return t;
}

const Crc15Tables& Tables() {
    static const Crc15Tables tables = BuildTables();
    return tables;
}

// Shifts page[end - 1] down to page[begin] into the register a byte at a time.
unsigned ShiftBytes(const Crc15Table& t, unsigned crc, const std::uint8_t* page, std::size_t begin,
                    std::size_t end) {
    for (std::size_t i = end; i > begin; --i) {
        crc = (((crc & 0x7F) << 8) | page[i - 1]) ^ t[crc >> 7];
    }
    return crc;
}

} // namespace

const Crc15Table& GetCrc15Table() {
    return Tables().byte;
}

void InitCrc15() {
    (void)Tables();
}

std::uint16_t Crc15(const std::uint8_t* page, std::size_t page_size) {
    const Crc15Tables& t = Tables();
    const auto& s = t.slice;
    unsigned crc = 0x7FFF;
    std::size_t end = page_size;
    while (end >= kStampOffset + kSliceBytes) {
        // p[j] is shifted in 15 - j bytes before the end of the block, so it
        // is multiplied by x^(8j). The terms are combined pairwise so that
        // the lookups do not wait on one long chain of XORs.
        const std::uint8_t* p = page + end - kSliceBytes;
        const unsigned a = (s[15][p[15]] ^ s[14][p[14]]) ^ (s[13][p[13]] ^ s[12][p[12]]);
        const unsigned b = (s[11][p[11]] ^ s[10][p[10]]) ^ (s[9][p[9]] ^ s[8][p[8]]);
        const unsigned c = (s[7][p[7]] ^ s[6][p[6]]) ^ (s[5][p[5]] ^ s[4][p[4]]);
        const unsigned d = (s[3][p[3]] ^ s[2][p[2]]) ^ (s[1][p[1]] ^ p[0]);
        crc = (s[17][crc >> 8] ^ s[16][crc & 0xFF]) ^ ((a ^ b) ^ (c ^ d));
        end -= kSliceBytes;
    }
    crc = ShiftBytes(t.byte, crc, page, kStampOffset, end);
    return static_cast<std::uint16_t>(crc ^ 0x7FFF);
}

std::uint16_t Crc15Bytewise(const std::uint8_t* page, std::size_t page_size) {
    const unsigned crc = ShiftBytes(GetCrc15Table(), 0x7FFF, page, kStampOffset, page_size);
    return static_cast<std::uint16_t>(crc ^ 0x7FFF);
}

void StampCrc15(std::uint8_t* page, std::size_t page_size) {
    const std::uint16_t flag = GetStamp(page) & kStampDataPage;
    PutStamp(page, flag);
    PutStamp(page, static_cast<std::uint16_t>(flag | Crc15(page, page_size)));
}

bool CheckCrc15(const std::uint8_t* page, std::size_t page_size) {
    return Crc15(page, page_size) == 0;
}

void StampSequence(std::uint8_t* page, std::uint16_t sequence) {
    PutStamp(page, static_cast<std::uint16_t>((GetStamp(page) & kStampDataPage) |
                                              (sequence & kStampValueMask)));
}

} // namespace orv::format
