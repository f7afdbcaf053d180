#include "orv/sql/orv_vtab_planner.h"

#include "orv/sql/orv_vtab_plan.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

namespace orv {
namespace {

using IndexConstraint = sqlite3_index_info::sqlite3_index_constraint;
using IndexConstraintUsage = sqlite3_index_info::sqlite3_index_constraint_usage;

bool IsRangeOperator(int op) {
    return op == kOpGt || op == kOpLe || op == kOpLt || op == kOpGe;
}
bool IsLower(int op) {
    return op == kOpEq || op == kOpGe || op == kOpGt;
}
bool IsUpper(int op) {
    return op == kOpEq || op == kOpLe || op == kOpLt;
}
int Rank(int op) {
    if (op == kOpEq)
        return 0;
    if (op == kOpGe || op == kOpGt)
        return 1;
    return 2;
}

// A row estimate as SQLite takes it: a whole number of at least 1.
sqlite3_int64 WholeRows(double rows) {
    if (!(rows >= 1.0))
        return 1;
    return static_cast<sqlite3_int64>(std::ceil(std::min(rows, 1e18)));
}

// Whether the key order of a column's bytes is SQLite's order of its values.
bool Orders(const OrvVtabColumn* column) {
    return column != nullptr && column->bytesOrdered && !column->collated && !column->defaultShown;
}

// The constraints the keys may use, and how planning sees them.
class Planner {
public:
    Planner(const OrvVtab& table, sqlite3_index_info& info) : table_(table), info_(info) {}

    const IndexConstraint& Constraint(int c) const { return info_.aConstraint[c]; }
    const OrvVtabColumn& ColumnOf(int c) const { return *table_.Column(Constraint(c).iColumn); }
    int Op(int c) const { return Constraint(c).op; }

    // The usable list (sorted) and the row estimate after its constraints.
    double CollectUsable(ConstraintCollation collation) {
        double rows = table_.rowCount;
        for (int c = 0; c < info_.nConstraint; ++c) {
            const IndexConstraint& constraint = info_.aConstraint[c];
            const OrvVtabColumn* column = table_.Column(constraint.iColumn);
            if (!constraint.usable || column == nullptr || column->defaultShown)
                continue;
            if (constraint.op != kOpEq && !(IsRangeOperator(constraint.op) && column->bytesOrdered))
                continue;
            const char* collating = collation(&info_, c);
            if (collating != nullptr && sqlite3_stricmp(collating, "BINARY") != 0)
                continue;
            usable_.push_back(c);
            if (constraint.op == kOpEq)
                rows *= column->selectivity != 0.0 ? column->selectivity : 0.1;
            else
                rows *= 0.25;
        }
        SortConstraints(table_, info_, usable_);
        return rows;
    }

    // One part of a key: the key bytes that one constraint pair (or none)
    // bounds.
    struct KeyPart {
        int lower = -1; // constraint indexes; -1 for none
        int upper = -1;
        int lowerWidth = 0; // widths of their columns
        int upperWidth = 0;
        int span = 0; // bytes bounded; 0 without a constraint
        int keyOffset = 0;
        double selectivity = 1.0;
    };

    // Calls `visit` for each part of `key` in key order. A constraint whose
    // column is wider than the key entry takes the following entries that
    // lie right after it into its part, as far as they go.
    template <typename Visit> void WalkKeyParts(const OrvVtabKey& key, Visit visit) const {
        const std::vector<OrvVtabKeyEntry>& entries = key.entries;
        int keyOffset = 0;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            int position = entries[e].position;
            int width = entries[e].width;
            while (width > 0) {
                KeyPart part;
                part.keyOffset = keyOffset;
                for (int c : usable_) {
                    if (ColumnOf(c).offset != position)
                        continue;
                    if (part.lower < 0 && IsLower(Op(c)))
                        part.lower = c;
                    if (part.upper < 0 && IsUpper(Op(c)))
                        part.upper = c;
                }
                part.lowerWidth = part.lower >= 0 ? ColumnOf(part.lower).Width() : 0;
                part.upperWidth = part.upper >= 0 ? ColumnOf(part.upper).Width() : 0;
                int span = std::max(part.lowerWidth, part.upperWidth);
                double selectivity = SelectivityOf(entries[e]);
                while (width < span) {
                    if (e + 1 < entries.size() && entries[e + 1].position == position + width) {
                        ++e;
                        width += entries[e].width;
                        selectivity *= SelectivityOf(entries[e]);
                    } else {
                        span = width;
                    }
                }
                part.span = span;
                part.selectivity = selectivity;
                visit(part);
                if (span == 0)
                    span = width;
                keyOffset += span;
                position += span;
                width -= span;
            }
        }
    }

    // Whether reading `key` in order delivers the ORDER BY, given that its
    // first `equalityPrefix` bytes are fixed by equalities. The terms are
    // matched in their own order.
    bool DeliversOrder(const OrvVtabKey& key, int equalityPrefix) const {
        const int terms = info_.nOrderBy;
        if (terms == 0)
            return false;
        const std::vector<OrvVtabKeyEntry>& entries = key.entries;
        int matched = 0;
        int consumed = 0;
        for (std::size_t e = 0; e < entries.size() && matched < terms; ++e) {
            int position = entries[e].position;
            int width = entries[e].width;
            while (width > 0) {
                const OrvVtabColumn* column =
                    matched < terms ? table_.Column(info_.aOrderBy[matched].iColumn) : nullptr;
                if (Orders(column) && column->offset == position) {
                    const int w = column->Width();
                    while (width < w) {
                        if (e + 1 < entries.size() && entries[e + 1].position == position + width)
                            width += entries[++e].width;
                        else
                            return false;
                    }
                    if (matched > 0 && info_.aOrderBy[matched].desc != info_.aOrderBy[0].desc)
                        return false;
                    ++matched;
                    position += w;
                    consumed += w;
                    width -= w;
                } else {
                    // Bytes fixed by equalities do not disturb the order.
                    if (consumed + width > equalityPrefix)
                        return false;
                    consumed += width;
                    width = 0;
                }
            }
        }
        return matched == terms;
    }

    double SelectivityOf(const OrvVtabKeyEntry& entry) const {
        return table_.columns[static_cast<std::size_t>(entry.column)].selectivity;
    }

private:
    const OrvVtab& table_;
    sqlite3_index_info& info_;
    std::vector<int> usable_;
};

// What a candidate scan costs and delivers.
struct Candidate {
    int index = -1; // the key, -1 for the full scan
    double cost = 0.0;
    double rows = 0.0;
    double sortCost = 0.0; // what SQLite adds when the ORDER BY is not delivered
    bool unique = false;
    bool orderDelivered = false;
};

} // namespace

bool CompareConstraints(const OrvVtab& table, const sqlite3_index_info& info, int a, int b) {
    const IndexConstraint& ca = info.aConstraint[a];
    const IndexConstraint& cb = info.aConstraint[b];
    if (Rank(ca.op) != Rank(cb.op))
        return Rank(ca.op) < Rank(cb.op);
    const OrvVtabColumn& columnA = *table.Column(ca.iColumn);
    const OrvVtabColumn& columnB = *table.Column(cb.iColumn);
    if (columnA.offset != columnB.offset)
        return columnA.offset < columnB.offset;
    if (columnA.Width() != columnB.Width())
        return columnA.Width() > columnB.Width();
    return a < b;
}

void SortConstraints(const OrvVtab& table, const sqlite3_index_info& info,
                     std::vector<int>& constraints) {
    std::sort(constraints.begin(), constraints.end(),
              [&](int a, int b) { return CompareConstraints(table, info, a, b); });
}

namespace {

// Whether the key decides an equality on `column` exactly, so that SQLite
// may leave out its own check. Texts compare as numbers with a value of
// numeric affinity, which only a text value known now rules out.
bool ExactEquality(const OrvVtabColumn& column, int valueType) {
    switch (column.affinity) {
    case SqlAffinity::Text:
        return valueType == SQLITE_TEXT;
    case SqlAffinity::Blob:
        return false;
    default:
        return true;
    }
}

int RightHandType(sqlite3_index_info* info, int index) {
    sqlite3_value* value = nullptr;
    if (sqlite3_vtab_rhs_value(info, index, &value) != SQLITE_OK || value == nullptr)
        return 0;
    return sqlite3_value_type(value);
}

int BestIndex(OrvVtab& table, sqlite3_index_info* info, ConstraintCollation collation,
              ConstraintValueType valueType) {
    for (int c = 0; c < info->nConstraint; ++c)
        info->aConstraintUsage[c] = {0, 0};
    Planner planner(table, *info);
    const double rowCount = table.rowCount;
    const double rows = planner.CollectUsable(collation);
    const double sortCost = info->nOrderBy == 0 ? 0.0 : rows > 1.0 ? rows * std::log(rows) : 1.0;

    Candidate best;
    best.cost = table.fullScanCost;
    best.rows = rowCount;
    best.sortCost = sortCost;

    for (std::size_t k = 0; k < table.keys.size(); ++k) {
        const OrvVtabKey& key = table.keys[k];
        Candidate candidate;
        candidate.index = static_cast<int>(k);
        // Unique once every part is fixed; a key without bytes fixes nothing.
        candidate.unique = key.unique && !key.entries.empty();
        double keyRows = rowCount;
        double skipCost = 0.0;
        double rangeFactor = 1.0;
        bool afterRange = false;
        int equalityPrefix = 0;
        planner.WalkKeyParts(key, [&](const Planner::KeyPart& part) {
            const double sel = part.selectivity;
            // A bound after a range part is met again for each of its values.
            if (part.lower >= 0 && afterRange && sel < 1.0)
                skipCost += (1.0 - sel) * rangeFactor;
            if (part.upper >= 0 && afterRange && sel < 1.0)
                skipCost += (1.0 - sel) * rangeFactor;
            if (part.lower >= 0 && planner.Op(part.lower) == kOpEq) {
                keyRows = std::max(1.0, sel * keyRows);
                afterRange = false;
                if (equalityPrefix == part.keyOffset)
                    equalityPrefix += part.span;
                return;
            }
            candidate.unique = false;
            afterRange = true;
            double factor = sel > 0.0 ? 1.0 / sel : 1.0;
            // A bound on a column wider than this part narrows less.
            const auto narrow = [&](int boundWidth) {
                const double d = part.span < boundWidth ? 1.0 + 3.0 * part.span / boundWidth : 4.0;
                keyRows = std::max(1.0, keyRows / d);
                factor /= d;
            };
            if (part.lower >= 0)
                narrow(part.lowerWidth);
            if (part.upper >= 0)
                narrow(part.upperWidth);
            if (factor > 1.0)
                rangeFactor = std::min(rowCount, factor * rangeFactor);
        });
        candidate.orderDelivered = planner.DeliversOrder(key, equalityPrefix);
        const double extraSort = info->nOrderBy > 0 && !candidate.orderDelivered ? sortCost : 0.0;
        if (candidate.unique)
            keyRows = 1.0;
        candidate.cost = (skipCost + keyRows + (candidate.unique ? 0.0 : 1.0)) * key.costFactor;
        candidate.rows = keyRows;
        candidate.sortCost = extraSort;

        // Compared in millionths; a key that ties with the full scan wins,
        // a key that ties with an earlier key does not.
        const double difference =
            std::floor(((candidate.cost + extraSort) - (best.sortCost + best.cost)) * 1e6);
        if (candidate.unique > best.unique ||
            (candidate.unique == best.unique &&
             (difference < 0.0 || (difference == 0.0 && best.index < 0))))
            best = candidate;
    }

    info->idxNum = best.index;
    info->orderByConsumed = best.index >= 0 && best.orderDelivered ? 1 : 0;
    info->estimatedCost = best.cost;
    info->estimatedRows = WholeRows(best.rows);
    if (best.unique)
        info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
    else
        info->idxFlags &= ~SQLITE_INDEX_SCAN_UNIQUE;
    if (best.index < 0)
        return SQLITE_OK;

    OrvVtabPlan plan;
    plan.ascending = !(info->orderByConsumed && info->aOrderBy[0].desc);
    int nextArgument = 1;
    const auto bound = [&](int c, int boundWidth, const Planner::KeyPart& part,
                           std::vector<OrvVtabPlanEntry>& entries) {
        const int length = std::min(part.span, boundWidth);
        IndexConstraintUsage& usage = info->aConstraintUsage[c];
        if (usage.argvIndex == 0) {
            usage.argvIndex = nextArgument++;
            // SQLite may skip its own check only where the key decides it.
            usage.omit = planner.Op(c) == kOpEq && length == boundWidth &&
                                 ExactEquality(planner.ColumnOf(c), valueType(info, c))
                             ? 1
                             : 0;
        }
        int op = planner.Op(c);
        // A bound on part of a column cannot exclude the equal prefix.
        if (length < boundWidth && op == kOpGt)
            op = kOpGe;
        if (length < boundWidth && op == kOpLt)
            op = kOpLe;
        entries.push_back(
            {info->aConstraint[c].iColumn, part.keyOffset, length, op, usage.argvIndex - 1});
    };
    planner.WalkKeyParts(table.keys[static_cast<std::size_t>(best.index)],
                         [&](const Planner::KeyPart& part) {
                             if (part.lower >= 0)
                                 bound(part.lower, part.lowerWidth, part, plan.lower);
                             if (part.upper >= 0)
                                 bound(part.upper, part.upperWidth, part, plan.upper);
                         });
    char* text = EncodeVtabPlan(plan);
    if (text == nullptr)
        throw std::bad_alloc();
    info->idxStr = text;
    info->needToFreeIdxStr = 1;
    return SQLITE_OK;
}

} // namespace

int PlanBestIndex(OrvVtab& table, sqlite3_index_info* info, ConstraintCollation collation,
                  ConstraintValueType valueType) {
    return table.Guard("planning", [&] { return BestIndex(table, info, collation, valueType); });
}

int VtabBestIndex(sqlite3_vtab* table, sqlite3_index_info* info) {
    return PlanBestIndex(OrvVtab::Of(table), info, &sqlite3_vtab_collation, &RightHandType);
}

} // namespace orv
