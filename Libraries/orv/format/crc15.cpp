#include "orv/format/crc15.h"

#include "orv/format/page.h"

namespace orv::format {

namespace {

constexpr std::uint16_t kPolynomial = 0x4599;

Crc15Table BuildTable() {
    Crc15Table t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i << 7; // i in bits 7-14 of the 15-bit register
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x4000) ? (r << 1) ^ kPolynomial : r << 1;
        }
        t[i] = static_cast<std::uint16_t>(r & 0x7FFF);
    }
    return t;
}

} // namespace

const Crc15Table& GetCrc15Table() {
    static const Crc15Table table = BuildTable();
    return table;
}

void InitCrc15() {
    (void)GetCrc15Table();
}

std::uint16_t Crc15(const std::uint8_t* page, std::size_t page_size) {
    const Crc15Table& t = GetCrc15Table();
    unsigned crc = 0x7FFF;
    for (std::size_t i = page_size; i > kStampOffset; --i) {
        crc = (((crc & 0x7F) << 8) | page[i - 1]) ^ t[crc >> 7];
    }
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
