#include "orv/sql/orv_vtab_key.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace orv {
namespace {

// A run of key bytes that lie next to each other in the record.
struct Span {
    int position;
    int length;
};

// The key's segments, contiguous ones merged.
std::vector<Span> SpansOf(const CKeyAdmin& key) {
    std::vector<Span> spans;
    const std::uint16_t count = std::min<std::uint16_t>(key.segmentCount, kMaxKeySegments);
    for (std::uint16_t s = 0; s < count; ++s) {
        const int position = key.segmentPosition[s];
        const int length = key.segmentLength[s];
        if (!spans.empty() && spans.back().position + spans.back().length == position)
            spans.back().length += length;
        else
            spans.push_back({position, length});
    }
    return spans;
}

// The first column in declaration order that starts at `position` and is no
// wider than `remaining`; -1 for none.
int ColumnAt(const std::vector<OrvVtabColumn>& columns, int position, int remaining) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].offset == position && columns[i].Width() <= remaining)
            return static_cast<int>(i);
    return -1;
}

// Calls `visit`(column index, position) for each column that covers the
// key's bytes, in key order. False, with the error set, when a byte is not
// covered.
template <typename Visit>
bool CoverKey(const std::string& tableName, int keyNumber, const std::vector<Span>& spans,
              const std::vector<OrvVtabColumn>& columns, OrvVtabError& error, Visit visit) {
    for (const Span& span : spans) {
        int position = span.position;
        int remaining = span.length;
        while (remaining > 0) {
            const int c = ColumnAt(columns, position, remaining);
            if (c < 0) {
                error.Set(SQLITE_ERROR,
                          "%s: Failed to find field for key %d (position %d, size %d)",
                          tableName.c_str(), keyNumber + 1, position + 1, remaining);
                return false;
            }
            visit(c, position);
            const int width = columns[static_cast<std::size_t>(c)].Width();
            position += width;
            remaining -= width;
        }
    }
    return true;
}

} // namespace

bool BuildKeyStatistics(const std::string& tableName, const std::vector<CKeyAdmin>& keyTable,
                        const std::vector<std::uint32_t>& entryCounts, bool unpacked,
                        std::vector<OrvVtabColumn>& columns, std::vector<OrvVtabKey>& keys,
                        OrvVtabError& error) {
    keys.assign(keyTable.size(), OrvVtabKey{});
    for (std::size_t k = 0; k < keyTable.size(); ++k) {
        OrvVtabKey& key = keys[k];
        key.unique = keyTable[k].duplicates == 0;
        const std::uint32_t entries = k < entryCounts.size() ? entryCounts[k] : 0;
        key.distinctCount = static_cast<int>(std::clamp<std::uint32_t>(entries, 2, INT_MAX));

        const std::vector<Span> spans = SpansOf(keyTable[k]);
        const int keyNumber = static_cast<int>(k);
        double remaining = key.distinctCount;
        int withoutSelectivity = 0;
        // First the known selectivities take their part of the distinct count.
        const bool covered = CoverKey(tableName, keyNumber, spans, columns, error, [&](int c, int) {
            const double s = columns[static_cast<std::size_t>(c)].selectivity;
            if (s == 0.0)
                ++withoutSelectivity;
            else
                remaining *= s;
        });
        if (!covered)
            return false;
        // Then the rest is shared evenly among the columns without one.
        CoverKey(tableName, keyNumber, spans, columns, error, [&](int c, int position) {
            OrvVtabColumn& column = columns[static_cast<std::size_t>(c)];
            key.entries.push_back({c, position, column.Width()});
            if (column.selectivity != 0.0)
                return;
            const double share =
                remaining > 0.0 ? std::pow(remaining, 1.0 / withoutSelectivity) : 1.0;
            column.distinctEstimate = std::max(share, column.distinctEstimate);
            remaining /= column.distinctEstimate;
            --withoutSelectivity;
        });
    }

    const double unpacking = unpacked ? 1.0 : 0.0;
    for (std::size_t k = 0; k < keyTable.size(); ++k) {
        OrvVtabKey& key = keys[k];
        // Each index level splits the entries by about half a page's worth;
        // a page of fewer than 4 entries still halves them.
        const double half = std::max(2, keyTable[k].entriesPerPage / 2);
        const double depth =
            key.distinctCount > half ? std::log(key.distinctCount) / std::log(half) : 1.0;
        key.costFactor = depth + 2.0 + unpacking;
        for (const OrvVtabKeyEntry& entry : key.entries) {
            OrvVtabColumn& column = columns[static_cast<std::size_t>(entry.column)];
            if (column.distinctEstimate > 0.0)
                column.selectivity = 1.0 / column.distinctEstimate;
        }
    }
    return true;
}

} // namespace orv
