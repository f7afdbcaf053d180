// An SqlField that holds one value: tests give it a value to read through the
// getters, and see what the setters were handed.
#pragma once

#include "orv/sql/sql_field.h"

#include <cstdint>
#include <string>

namespace orv::test {

// The setters go through Reset, so a field holds only the value set last; the factories fill the
// members directly and leave the setter count at 0.
class RecordingField final : public SqlField {
public:
    enum class Kind { Unset, Null, Text, Blob, Int, Double };

    static RecordingField Null() {
        RecordingField f;
        f.kind = Kind::Null;
        return f;
    }
    static RecordingField OfText(std::string text) {
        RecordingField f;
        f.kind = Kind::Text;
        f.bytes = std::move(text);
        return f;
    }
    static RecordingField OfInt(std::int64_t v) {
        RecordingField f;
        f.kind = Kind::Int;
        f.integer = v;
        return f;
    }
    static RecordingField OfDouble(double v) {
        RecordingField f;
        f.kind = Kind::Double;
        f.real = v;
        return f;
    }

    bool IsNull() override { return kind == Kind::Null; }
    // Counts bytes of text or blob; a field holding a number gives 0, as numbers are not turned
    // into text.
    int Length() override { return static_cast<int>(bytes.size()); }
    // Never null, even for a null field, so callers must ask IsNull. A later setter may make the
    // pointer invalid.
    const unsigned char* Text() override {
        return reinterpret_cast<const unsigned char*>(bytes.data());
    }
    std::int64_t Int64() override {
        // Drops the fraction of a double, so 2.9 reads as 2; a text or blob field gives 0.
        return kind == Kind::Double ? static_cast<std::int64_t>(real) : integer;
    }
    double Double() override { return kind == Kind::Int ? static_cast<double>(integer) : real; }
    void SetNull() override { Reset(Kind::Null); }
    // Copies the bytes and never calls the destructor argument. For a null pointer the length is
    // ignored and the field stays an empty text with nullPointer set; otherwise the length must
    // not be negative.
    void SetText(const char* p, int n, SqlDestructor) override {
        Reset(Kind::Text);
        if (p == nullptr)
            nullPointer = true;
        else
            bytes.assign(p, static_cast<std::size_t>(n));
    }
    void SetBlob(const void* p, int n, SqlDestructor) override {
        Reset(Kind::Blob);
        if (p == nullptr)
            nullPointer = true;
        else
            bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    void SetInt64(std::int64_t v) override {
        Reset(Kind::Int);
        integer = v;
    }
    void SetDouble(double v) override {
        Reset(Kind::Double);
        real = v;
    }

    Kind kind = Kind::Unset;
    std::string bytes;
    std::int64_t integer = 0;
    double real = 0.0;
    bool nullPointer = false; // a setter was handed a null pointer
    int sets = 0;             // number of setter calls

private:
    // Leaves nullPointer alone, so a null handed over once still shows after later setters.
    void Reset(Kind k) {
        kind = k;
        bytes.clear();
        integer = 0;
        real = 0.0;
        ++sets;
    }
};

} // namespace orv::test
