#include "orv/sql/orv_vtab_varpart.h"

#include <algorithm>
#include <cstring>

namespace orv {
namespace {

constexpr std::size_t kLongestRun = 255;

// Stores decoded bytes while there is room, and counts all of them.
class DecodedBytes {
public:
    DecodedBytes(std::uint8_t* out, std::size_t room) : out_(out), room_(room) {}

    void Put(std::uint8_t b, std::size_t times = 1) {
        if (count_ < room_)
            std::memset(out_ + count_, b, std::min(times, room_ - count_));
        count_ += times;
    }
    std::size_t Count() const { return count_; }

private:
    std::uint8_t* out_;
    std::size_t room_;
    std::size_t count_ = 0;
};

} // namespace

std::size_t DecodeVariablePart(const std::uint8_t* encoded, std::size_t size, std::uint8_t* out,
                               std::size_t room) {
    DecodedBytes decoded(out, room);
    if (size == 0 || encoded[0] != kVariablePartMarker)
        return 0;
    // Fresh: at the start and after a run or an escaped 0x10 the next byte
    // stands for itself. After a literal, 0x10 escapes or repeats it.
    bool fresh = true;
    std::uint8_t last = 0;
    for (std::size_t i = 1; i < size; ++i) {
        const std::uint8_t c = encoded[i];
        if (fresh) {
            decoded.Put(c);
            if (c == kVariablePartEscape)
                ++i; // its 0x00
            last = c;
            fresh = false;
        } else if (c != kVariablePartEscape) {
            decoded.Put(c);
            last = c;
        } else if (i + 1 == size) {
            decoded.Put(last); // an escape at the very end repeats once
        } else {
            const std::uint8_t n = encoded[++i];
            if (n == 0) {
                decoded.Put(kVariablePartEscape);
            } else {
                decoded.Put(last, n - 1u);
            }
            fresh = true;
        }
    }
    return decoded.Count();
}

void EncodeVariablePart(const std::uint8_t* bytes, std::size_t size,
                        std::vector<std::uint8_t>& out) {
    out.push_back(kVariablePartMarker);
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = bytes[i++];
        out.push_back(b);
        if (b == kVariablePartEscape) {
            out.push_back(0x00);
            continue;
        }
        std::size_t same = 0;
        while (i + same < size && bytes[i + same] == b && same < kLongestRun - 1)
            ++same;
        if (same == 1) {
            // A pair stays a pair; the byte after it differs.
            out.push_back(b);
            ++i;
        } else if (same >= 2) {
            out.push_back(kVariablePartEscape);
            out.push_back(static_cast<std::uint8_t>(same + 1));
            i += same;
        }
    }
}

} // namespace orv
