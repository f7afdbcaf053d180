/*
 * Run-length coding of record bytes in both directions. Compression scans ahead for a long enough
 * run, writes the bytes before it as literals and then the run, and repeats from the run's end.
 * Expansion walks the same groups, storing what fits while still counting the rest. An empty
 * record compresses to no bytes and expands back to length 0.
 */
#include "orv/format/compression.h"

#include "orv/format/bytes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orv::format {

namespace {

// A run costs 3 bytes and usually another 2 for the literal count that follows it, so 6 equal
// bytes are the first to save space.
constexpr std::size_t kShortestRun = 6; // more than 5 equal bytes

// Appends a u16 to `out`.
void AppendU16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

} // namespace

Status CompressRecord(const std::uint8_t* record, std::uint16_t length,
                      std::vector<std::uint8_t>& out) {
    out.clear();
    try {
        // A record without runs grows by its one literal count.
        out.reserve(std::min<std::size_t>(std::size_t{length} + 2, kMaxCompressedLength + 1));
        const std::size_t n = length;
        std::size_t p = 0;
        while (p < n) {
            // Find the first run of at least kShortestRun equal bytes from p.
            std::size_t q = p;
            std::size_t run = 0;
            while (q < n) {
                std::size_t e = q + 1;
                while (e < n && record[e] == record[q]) {
                    ++e;
                }
                if (e - q >= kShortestRun) {
                    run = e - q;
                    break;
                }
                // A shorter run stays among the literals; the scan resumes at the next differing
                // byte.
                q = e;
            }
            const std::size_t literals = q - p;
            // Three literals followed by seven equal bytes take 2 + 3 + 3 = 8 bytes.
            const std::size_t group = 2 + literals + (run != 0 ? 3 : 0);
            // Tested before appending: a 65534-byte record without runs would need 65536 bytes and
            // is refused.
            if (out.size() + group > kMaxCompressedLength) {
                out.clear();
                return status::OutOfMemory;
            }
            AppendU16(out, literals);
            out.insert(out.end(), record + p, record + q);
            if (run == 0) {
                break;
            }
            AppendU16(out, run);
            out.push_back(record[q]);
            p = q + run;
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return status::OutOfMemory;
    }
    return status::Ok;
}

// On BadData `*length` is left unset, though `dest` may already hold earlier groups.
Status ExpandRecord(const std::uint8_t* in, std::size_t in_size, std::uint8_t* dest,
                    std::size_t dest_size, std::size_t* length) {
    std::size_t pos = 0;
    std::size_t total = 0; // expanded length, also beyond the destination
    // Answers 0 once total passes dest_size, where the unsigned subtraction would wrap.
    auto room = [&]() { return total < dest_size ? dest_size - total : std::size_t{0}; };
    while (pos < in_size) {
        if (in_size - pos == 1) {
            return status::BadData;
        }
        const std::size_t c = GetU16(in + pos);
        pos += 2;
        if (c > in_size - pos) {
            return status::BadData;
        }
        if (const std::size_t fit = std::min(c, room()); fit != 0) {
            std::memcpy(dest + total, in + pos, fit);
        }
        total += c;
        pos += c;
        if (pos == in_size) {
            break;
        }
        if (in_size - pos < 3) {
            return status::BadData;
        }
        const std::size_t r = GetU16(in + pos);
        const std::uint8_t b = in[pos + 2];
        pos += 3;
        if (const std::size_t fit = std::min(r, room()); fit != 0) {
            std::memset(dest + total, b, fit);
        }
        total += r;
    }
    *length = total;
    return total > dest_size ? status::BufferTooSmall : status::Ok;
}

} // namespace orv::format
