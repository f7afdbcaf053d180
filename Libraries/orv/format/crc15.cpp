#include "orv/format/crc15.h"

#include "orv/format/page.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Powers of x the carry-less forms fold with: x^(64k) mod P for k = 0..33.
constexpr std::size_t kFoldPowers = 34;

struct Crc15Tables {
    Crc15Table byte;                               // v * x^15 mod P
    std::array<Crc15Table, kSliceTables> slice;    // v * x^(8m) mod P
    std::array<std::uint64_t, kFoldPowers> fold{}; // x^(64k) mod P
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
    unsigned power = 1;
    for (std::size_t k = 0; k < kFoldPowers; ++k) {
        t.fold[k] = power;
        for (int bit = 0; bit < 64; ++bit) {
            power = TimesX(power);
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

#if defined(__x86_64__)
// A 128-bit lane times x^(64k): its low half times `low` (x^(64k) mod P)
// plus its high half times `high` (x^(64k+64) mod P).
__attribute__((target("pclmul,sse2"))) inline __m128i TimesPower(__m128i lane, std::uint64_t low,
                                                                 std::uint64_t high) {
    const __m128i k = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

// The register from the four lanes of the folded groups, lane j holding bytes
// 16j to 16j + 15 of each group: the lanes are put in place with x^128, x^256
// and x^384, the 128-bit sum brought below 64 bits with x^64, and its eight
// bytes shifted into an empty register through the byte table.
__attribute__((target("pclmul,sse2"))) unsigned FinishLanes(const Crc15Tables& t,
                                                             const __m128i (&lane)[4]) {
    __m128i sum = _mm_xor_si128(_mm_xor_si128(lane[0], TimesPower(lane[1], t.fold[2], t.fold[3])),
                                _mm_xor_si128(TimesPower(lane[2], t.fold[4], t.fold[5]),
                                              TimesPower(lane[3], t.fold[6], t.fold[7])));
    // Twice: high half times x^64 onto the low half (the first leaves at
    // most 15 bits above the low 64, the second none).
    for (int round = 0; round < 2; ++round) {
        const __m128i high = _mm_unpackhi_epi64(sum, _mm_setzero_si128());
        const __m128i k = _mm_set_epi64x(0, static_cast<long long>(t.fold[1]));
        sum = _mm_xor_si128(_mm_move_epi64(sum), _mm_clmulepi64_si128(high, k, 0x00));
    }
    const std::uint64_t v = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum));
    unsigned r = 0;
    for (int byte = 7; byte >= 0; --byte) {
        r = (((r & 0x7F) << 8) | static_cast<unsigned>((v >> (8 * byte)) & 0xFF)) ^ t.byte[r >> 7];
    }
    return r;
}

// The register after shifting in, on top of `crc`, the `groups` blocks of 64
// bytes that end at `end` (the highest address first), with carry-less
// multiplication. The bytes from p to end, read as one little-endian number,
// are the polynomial M whose coefficient of x^k is bit k, and shifting them in
// gives crc * x^(8n) + M mod P. Four 16-byte lanes each fold their block of
// every group: lane = lane * x^512 + block, with x^512 and x^576 mod P (a
// 128-bit lane times x^512 is its low half times x^512 plus its high half
// times x^576); FinishLanes then adds them up.
__attribute__((target("pclmul,sse2"))) unsigned
FoldGroups(const Crc15Tables& t, unsigned crc, const std::uint8_t* end, std::size_t groups) {
    const std::uint8_t* p = end - 64 * groups;
    __m128i lane[4] = {_mm_cvtsi32_si128(static_cast<int>(crc)), _mm_setzero_si128(),
                       _mm_setzero_si128(), _mm_setzero_si128()};
    for (std::size_t i = groups; i-- > 0;) {
        const std::uint8_t* g = p + 64 * i;
        for (int j = 0; j < 4; ++j) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 16 * j));
            lane[j] = _mm_xor_si128(TimesPower(lane[j], t.fold[8], t.fold[9]), block);
        }
    }
    return FinishLanes(t, lane);
}

// Four 128-bit lanes of a 512-bit register, each times x^(64k): its low half
// times `low` (x^(64k) mod P) plus its high half times `high` (x^(64k+64)).
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i
TimesPowerWide(__m512i lanes, std::uint64_t low, std::uint64_t high) {
    const auto l = static_cast<long long>(low);
    const auto h = static_cast<long long>(high);
    const __m512i k = _mm512_set_epi64(h, l, h, l, h, l, h, l);
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                            _mm512_clmulepi64_epi128(lanes, k, 0x11));
}

// FoldGroups with the four lanes of a group in one 512-bit register, where the
// processor multiplies all four at once (VPCLMULQDQ with AVX-512). The groups
// above the lowest `groups % 4` go four at a time into four registers that
// each fold by x^2048, so that their multiplications do not wait on one
// another; the four are then put in place with x^512, x^1024 and x^1536 and
// the lowest groups folded on as in FoldGroups.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse2"))) unsigned
FoldGroupsWide(const Crc15Tables& t, unsigned crc, const std::uint8_t* end, std::size_t groups) {
    const std::uint8_t* p = end - 64 * groups;
    const std::size_t rest = groups % 4;
    const std::uint8_t* top = p + 64 * rest; // the first group of the fours
    __m512i lanes = _mm512_inserti32x4(_mm512_setzero_si512(),
                                       _mm_cvtsi32_si128(static_cast<int>(crc)), 0);
    if (groups >= 4) {
        __m512i acc[4] = {lanes, _mm512_setzero_si512(), _mm512_setzero_si512(),
                          _mm512_setzero_si512()};
        for (std::size_t q = (groups - rest) / 4; q-- > 0;) {
            const std::uint8_t* four = top + 256 * q;
            for (int j = 0; j < 4; ++j) {
                const __m512i block = _mm512_loadu_si512(four + 64 * j);
                acc[j] = _mm512_xor_si512(TimesPowerWide(acc[j], t.fold[32], t.fold[33]), block);
            }
        }
        lanes = _mm512_ternarylogic_epi64(
            _mm512_xor_si512(acc[0], TimesPowerWide(acc[1], t.fold[8], t.fold[9])),
            TimesPowerWide(acc[2], t.fold[16], t.fold[17]),
            TimesPowerWide(acc[3], t.fold[24], t.fold[25]), 0x96); // 0x96: a ^ b ^ c
    }
    for (std::size_t i = rest; i-- > 0;) {
        const __m512i block = _mm512_loadu_si512(p + 64 * i);
        lanes = _mm512_xor_si512(TimesPowerWide(lanes, t.fold[8], t.fold[9]), block);
    }
    __m128i lane[4];
    _mm512_storeu_si512(lane, lanes);
    return FinishLanes(t, lane);
}

bool HaveCarryLessMultiply() {
    static const bool have = __builtin_cpu_supports("pclmul");
    return have;
}

bool HaveWideCarryLessMultiply() {
    static const bool have = HaveCarryLessMultiply() && __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("vpclmulqdq");
    return have;
}
#endif

// The fastest form the processor has.
Crc15Form Fastest() {
    static const Crc15Form form =
        Crc15FormAvailable(Crc15Form::WideCarryLess) ? Crc15Form::WideCarryLess
        : Crc15FormAvailable(Crc15Form::CarryLess)   ? Crc15Form::CarryLess
                                                     : Crc15Form::Sliced;
    return form;
}

// `form` is Sliced, CarryLess or WideCarryLess, and available.
std::uint16_t Crc15Steps(const std::uint8_t* page, std::size_t page_size, Crc15Form form) {
    const Crc15Tables& t = Tables();
    const auto& s = t.slice;
    unsigned crc = 0x7FFF;
    std::size_t end = page_size;
#if defined(__x86_64__)
    if (form != Crc15Form::Sliced && end >= kStampOffset + 128) {
        const std::size_t groups = (end - kStampOffset) / 64;
        crc = form == Crc15Form::WideCarryLess ? FoldGroupsWide(t, crc, page + end, groups)
                                               : FoldGroups(t, crc, page + end, groups);
        end -= 64 * groups;
    }
#endif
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

} // namespace

const Crc15Table& GetCrc15Table() {
    return Tables().byte;
}

void InitCrc15() {
    (void)Tables();
}

std::uint16_t Crc15(const std::uint8_t* page, std::size_t page_size) {
    return Crc15Steps(page, page_size, Fastest());
}

bool Crc15FormAvailable(Crc15Form form) {
#if defined(__x86_64__)
    if (form == Crc15Form::CarryLess)
        return HaveCarryLessMultiply();
    if (form == Crc15Form::WideCarryLess)
        return HaveWideCarryLessMultiply();
#else
    if (form == Crc15Form::CarryLess || form == Crc15Form::WideCarryLess)
        return false;
#endif
    return true;
}

std::uint16_t Crc15InForm(Crc15Form form, const std::uint8_t* page, std::size_t page_size) {
    if (form == Crc15Form::Bytewise)
        return Crc15Bytewise(page, page_size);
    return Crc15Steps(page, page_size, Crc15FormAvailable(form) ? form : Crc15Form::Sliced);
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
