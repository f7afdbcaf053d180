// One fuzz input through the readers of outside bytes: message buffers and
// their compound images, SQL wire values, field codecs and the literal parser.
// Shared by the libFuzzer target and by the test that replays the seed corpus
// in every build.
//
// Input: one selector byte, then the bytes the chosen reader parses.
#pragma once

#include "orv/field/orv_field.h"
#include "orv/format/file_definition.h"
#include "orv/sql/sql_parsed_field.h"
#include "orv/sql/sql_wire_value.h"
#include "orv/wire/combuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace merovane_fuzz {

// Takes any value and keeps a copy, as a binder would.
class SinkField final : public orv::SqlField {
public:
    bool IsNull() override { return null_; }
    int Length() override { return static_cast<int>(bytes_.size()); }
    // The pointer refers to this object's own storage and stays valid only until the next text or
    // blob is stored.
    const unsigned char* Text() override {
        return reinterpret_cast<const unsigned char*>(bytes_.data());
    }
    std::int64_t Int64() override { return integer_; }
    double Double() override { return real_; }
    void SetNull() override { null_ = true; }
    // The destructor argument can be ignored because Keep copies the bytes before returning.
    void SetText(const char* p, int n, orv::SqlDestructor) override { Keep(p, n); }
    void SetBlob(const void* p, int n, orv::SqlDestructor) override { Keep(p, n); }
    void SetInt64(std::int64_t v) override {
        // Only the integer changes here: after SetInt64(5), Text and Double still return what was
        // stored before.
        null_ = false;
        integer_ = v;
    }
    void SetDouble(double v) override {
        null_ = false;
        real_ = v;
    }

private:
    void Keep(const void* p, int n) {
        // A null pointer is accepted only together with length 0, which stores an empty value that
        // is not null.
        if (n < 0 || (p == nullptr && n > 0))
            __builtin_trap();
        null_ = false;
        bytes_.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
    }

    bool null_ = true;
    std::string bytes_;
    std::int64_t integer_ = 0;
    double real_ = 0.0;
};

inline void CheckCursor(const orv::Ccombuffer& b) {
    // An offset equal to the length is fine: everything has been consumed.
    if (b.ReadOffset() > b.Length())
        __builtin_trap();
}

inline void ParseFileOpenReply(orv::Ccombuffer& b) {
    std::uint32_t status = 0;
    std::uint16_t handle = 0, flags = 0, recordLength = 0, keys = 0;
    b.ReadU32(status);
    b.ReadU16(handle);
    b.ReadU16(flags);
    b.ReadU16(recordLength);
    b.ReadU16(keys);
    // The count comes from the message and can reach 65535, so the loop relies on the first
    // incomplete descriptor to stop it. The checks run before that break and thus cover the partly
    // read key too.
    for (std::uint16_t k = 0; k < keys; ++k) {
        orv::CKeyAdmin key;
        const bool complete = b.ReadKeyDescriptor(key);
        CheckCursor(b);
        if (key.segmentCount > orv::kMaxKeySegments)
            __builtin_trap();
        if (!complete)
            break;
    }
}

inline void ParseRecordReply(orv::Ccombuffer& b) {
    std::uint32_t status = 0, locked = 0;
    std::uint16_t length = 0;
    orv::PositionRecord position;
    b.ReadU32(status);
    b.ReadU16(length);
    b.ReadPosition(position);
    // The key length is checked before the position is handed to the writer below.
    if (position.pos.KeyLength() > orv::kMaxKeyLength)
        __builtin_trap();
    b.ReadU32(locked);
    std::array<std::uint8_t, 512> record{};
    // The length comes from the message and may exceed the 512 bytes of room, so both numbers are
    // passed.
    b.ReadBytes(record.data(), static_cast<std::uint32_t>(record.size()), length);
    CheckCursor(b);
    // Write the position back: the writer takes what the reader stored.
    orv::Ccombuffer out;
    out.WritePosition(position);
}

inline void ParseFileStatReply(orv::Ccombuffer& b) {
    std::uint32_t status = 0;
    b.ReadU32(status);
    // Zero-filled, so decoding has defined bytes throughout even when the message supplies fewer
    // than the full image.
    std::array<std::uint8_t, orv::kFileDefinitionImageSize> image{};
    b.ReadFileDefinition(image.data(), image.size());
    CheckCursor(b);
    const orv::FileDefinition def = orv::DecodeFileDefinition(image.data(), image.size());
    if (def.segments.size() > orv::kMaxDefinitionEntries)
        __builtin_trap();
    orv::Ccombuffer out;
    // Exercises both writer overloads, one from the decoded structure and one from the raw image,
    // into the same buffer.
    out.WriteFileDefinition(def);
    out.WriteFileDefinition(image.data(), image.size());
}

inline void ParseSqlValues(orv::Ccombuffer& b) {
    while (b.Remaining() > 0) {
        const std::uint32_t before = b.ReadOffset();
        SinkField value;
        orv::ReadSqlValue(b, &value);
        CheckCursor(b);
        // Without progress this loop would never end, so a reader that stands still counts as a
        // failure.
        if (b.ReadOffset() <= before) // every value moves on
            __builtin_trap();
    }
}

inline void ParseStrings(orv::Ccombuffer& b) {
    while (b.Remaining() > 0) {
        const std::uint32_t before = b.ReadOffset();
        const char* text = b.ReadString();
        CheckCursor(b);
        if (text != nullptr) {
            const std::uint8_t* begin = b.Data();
            // The string must lie inside the buffer itself. The end is exclusive: even an empty
            // string may not start one past the last byte.
            if (reinterpret_cast<const std::uint8_t*>(text) < begin ||
                reinterpret_cast<const std::uint8_t*>(text) >= begin + b.Length())
                __builtin_trap();
        }
        // Unlike in ParseSqlValues, standing still is allowed here and simply ends the loop.
        if (b.ReadOffset() == before)
            break;
    }
}

inline void ConvertFields(const std::uint8_t* data, std::size_t size) {
    std::vector<std::unique_ptr<orv::OrvField>> codecs;
    codecs.push_back(std::make_unique<orv::OrvTextField>(10));
    codecs.push_back(std::make_unique<orv::OrvNumField>(7, 2, true));
    codecs.push_back(std::make_unique<orv::OrvNumField>(29, 0, false));
    codecs.push_back(std::make_unique<orv::OrvNumField>(29, 29, true));
    codecs.push_back(std::make_unique<orv::OrvComp0Field>());
    codecs.push_back(std::make_unique<orv::OrvComp4Field>());
    codecs.push_back(std::make_unique<orv::OrvDateField>());
    codecs.push_back(std::make_unique<orv::OrvDaysField>());
    codecs.push_back(std::make_unique<orv::OrvTimeField>(6));
    codecs.push_back(std::make_unique<orv::OrvDatetimeField>(14));
    codecs.push_back(std::make_unique<orv::OrvTimestampField>());
    for (const auto& codec : codecs) {
        // Every codec reads from the start of the same bytes, and those wider than the input are
        // skipped. FromRecord gets no size, so this test is what keeps it within the data.
        if (codec->Width() > size)
            continue;
        SinkField value;
        if (codec->FromRecord(&value, data) != orv::status::Ok)
            continue;
        // What was read must write back into the same width.
        std::vector<std::uint8_t> bytes(codec->Width());
        // The buffer is exactly as wide as the field, so one byte too many would fall outside the
        // allocation. The bytes written are not compared with the input.
        codec->ToRecord(&value, bytes.data());
    }
}

inline void ParseLiterals(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* cursor = text.c_str();
    // Parsing stops at the first NUL, not at the input's size: the bytes "12", NUL, "7" yield only
    // "12".
    const char* const end = cursor + std::char_traits<char>::length(cursor);
    while (cursor < end) {
        const char* before = cursor;
        // The field receives the cursor's address, so parsing can move it. The checks below wait
        // until both conversions have run.
        orv::SqlParsedField field(&cursor);
        field.Int64();
        field.Double();
        if (cursor > end)
            __builtin_trap();
        if (cursor == before)
            ++cursor; // a delimiter: step over it as a list parser would
    }
}

inline int RunWireInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    // The limit applies after the selector byte is removed, so an input of 65536 bytes still runs.
    if (size > 0xFFFF) // no message is longer
        return 0;
    // The message's storage ends where the input does.
    orv::Ccombuffer b;
    b.WriteBytes(data, size);
    // Selector 9 leaves 2 and picks the file stat reply; remainder 6 falls to the default. The
    // last two choices read the raw bytes and leave b unused.
    switch (selector % 7) {
    case 0:
        ParseFileOpenReply(b);
        break;
    case 1:
        ParseRecordReply(b);
        break;
    case 2:
        ParseFileStatReply(b);
        break;
    case 3:
        ParseSqlValues(b);
        break;
    case 4:
        ParseStrings(b);
        break;
    case 5:
        ConvertFields(data, size);
        break;
    default:
        ParseLiterals(data, size);
        break;
    }
    return 0;
}

} // namespace merovane_fuzz
