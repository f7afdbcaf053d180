// Page stamps: the CRC-15 of a page and the flush sequence number.
//
// The CRC covers a page from its last byte down to offset 4, so the stamp word
// at offset 4 takes part in it: a page stamped with its CRC has a CRC of 0 when
// checked as stored. The polynomial is 0x4599 (x^15 + x^14 + x^10 + x^8 + x^7 +
// x^4 + x^3 + 1); each byte enters at the low end of the register and the table
// is indexed by the register's top 8 bits alone. Crc15 folds 64 bytes a step
// with carry-less multiplication where the processor has it (x86-64 PCLMUL;
// all four 16-byte lanes in one instruction with VPCLMULQDQ and AVX-512) and
// takes sixteen bytes a step through further tables otherwise (the sliced form);
// Crc15Bytewise is the plain byte-at-a-time form they must always agree with.
//
// Whether a page that is all zero from offset 4 checks as intact depends on the
// page size (it holds for 512-byte pages only), so callers must never treat an
// unstamped zero page as carrying a valid CRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::format {

using Crc15Table = std::array<std::uint16_t, 256>;

// Builds the tables on first use (thread-safe) and returns the byte table.
// Library start-up calls InitCrc15 so that the first page check does not pay
// for it.
const Crc15Table& GetCrc15Table();
void InitCrc15();

// CRC-15 of bytes page_size - 1 down to 4 of the page, as the page is.
std::uint16_t Crc15(const std::uint8_t* page, std::size_t page_size);
// The same, one byte a step.
std::uint16_t Crc15Bytewise(const std::uint8_t* page, std::size_t page_size);

// Each way of computing it, for tests and benchmarks that compare them:
// a byte a step, sixteen bytes a step through tables (what Crc15 does on
// processors without carry-less multiplication), and 64 bytes a step by
// carry-less multiplication in 128-bit or in 512-bit registers.
enum class Crc15Form { Bytewise, Sliced, CarryLess, WideCarryLess };
// Whether this processor has what the form needs (the two table forms always).
bool Crc15FormAvailable(Crc15Form form);
// The CRC in that form; a form the processor lacks is computed as Sliced.
std::uint16_t Crc15InForm(Crc15Form form, const std::uint8_t* page, std::size_t page_size);

// Writes the page's CRC into bits 0-14 of its stamp word; bit 15 is kept.
void StampCrc15(std::uint8_t* page, std::size_t page_size);

// True when the page as stored (stamp included) has CRC 0.
bool CheckCrc15(const std::uint8_t* page, std::size_t page_size);

// The flush sequence that follows s: s + 1 within 15 bits, skipping 0x7FFF
// (the value after 0x7FFE is 0).
constexpr std::uint16_t NextFlushSequence(std::uint16_t s) {
    const std::uint16_t next = static_cast<std::uint16_t>(((s & 0x7FFF) + 1) & 0x7FFF);
    return next == 0x7FFF ? 0 : next;
}

// Writes a flush sequence into bits 0-14 of the page's stamp word; bit 15 is kept.
void StampSequence(std::uint8_t* page, std::uint16_t sequence);

} // namespace orv::format
