// Planning of "orv" tables: the best-index method called directly on
// hand-filled index information over tables with chosen statistics, and the
// plan record's text form.
#include "orv/sql/orv_vtab_plan.h"
#include "orv/sql/orv_vtab_planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using orv::OrvVtab;
using orv::OrvVtabPlan;

// Short names for SQLite's operator codes keep the case tables below readable. The codes all fit
// in an unsigned char, which the cast in Plan relies on.
constexpr int EQ = SQLITE_INDEX_CONSTRAINT_EQ;
constexpr int GT = SQLITE_INDEX_CONSTRAINT_GT;
constexpr int LE = SQLITE_INDEX_CONSTRAINT_LE;
constexpr int LT = SQLITE_INDEX_CONSTRAINT_LT;
constexpr int GE = SQLITE_INDEX_CONSTRAINT_GE;
constexpr int NE = SQLITE_INDEX_CONSTRAINT_NE;
constexpr int LIKE = SQLITE_INDEX_CONSTRAINT_LIKE;
// A cost that no finite cost can beat or equal, used by HugeAndUndefinedCosts for the full scan
// and for a key's factor.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One key, given as positions in TableSetup::specs in key order. An empty list of columns makes a
// key without entries, as kEmptyKey needs.
struct KeySetup {
    std::vector<int> columns;
    bool unique;
    // Multiplies the estimated work of a scan over this key: with factor 2, a walk over 1000 rows
    // costs 2 x (1000 + 1) = 2002.
    double costFactor;
};

// A table as planning sees it: columns from declarations, keys over them
// with chosen cost factors, the row count and the full-scan cost.
struct TableSetup {
    // Declarations in the text form the spec reader parses. A column's position here is the number
    // that keys, constraints, ORDER BY terms and plan texts use for it.
    std::vector<const char*> specs;
    double rowCount;
    double fullScanCost;
    // The position in this list is the key number that planning answers in idxNum.
    std::vector<KeySetup> keys;
};

// Builds the table without a record file or a database: the real spec reader turns the
// declarations into offsets and widths, and the statistics are copied from the setup. A
// declaration that fails to parse is reported with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<OrvVtab> MakeTable(const TableSetup& setup) {
    auto table = std::make_unique<OrvVtab>();
    table->tableName = "t";
    table->recordLength = 40;
    table->rowCount = setup.rowCount;
    table->fullScanCost = setup.fullScanCost;
    orv::OrvVtabSpecReader reader("t", 40, setup.rowCount);
    for (const char* spec : setup.specs)
        EXPECT_TRUE(reader.Read(spec)) << reader.Error().text;
    reader.Finish();
    // Taken after Finish and before the keys are built, because each key entry below copies the
    // offset and width of its column.
    table->columns = std::move(reader.Columns());
    for (const KeySetup& k : setup.keys) {
        orv::OrvVtabKey key;
        key.unique = k.unique;
        key.costFactor = k.costFactor;
        for (int c : k.columns) {
            // The number is not checked, so a key in a setup may name only columns that its specs
            // declare.
            const orv::OrvVtabColumn& column = table->columns[static_cast<std::size_t>(c)];
            // A key part takes exactly the bytes of its column. A width mismatch, as in kWide,
            // therefore comes from a constraint on another column at the same offset.
            key.entries.push_back({c, column.offset, column.Width()});
        }
        table->keys.push_back(key);
    }
    return table;
}

// One WHERE term. The defaults describe the common case, a usable BINARY comparison with a text,
// so a case spells out the later fields only where it departs from that.
struct Con {
    int column;
    int op;
    bool usable = true;
    const char* collation = "BINARY";
    int value = SQLITE_TEXT; // the right-hand value's type known when planning; 0 none
};
// One ORDER BY term, ascending unless said otherwise. Column -1 is the rowid.
struct Ord {
    int column;
    bool desc = false;
};
// What planning answered for one constraint, in the order the constraints were given, not in the
// order of the plan.
struct Use {
    // Counts from 1, with 0 for a constraint whose value is not passed on. The plan text counts
    // the same arguments from 0, so argv 1 is a0. With LE given before GE, the answer is 2 and 1,
    // because the lower bound takes its argument first.
    int argv;
    // True lets SQLite skip its own check of the term, so it is right only where the key bounds
    // decide the term exactly.
    bool omit;
    // Lets the test compare whole vectors of answers with one EXPECT_EQ.
    bool operator==(const Use&) const = default;
};

// The collations and right-hand value types of the constraints of the call
// under way.
std::vector<const char*> g_collations;
// Both lists are globals because the callbacks receive only the index information and a constraint
// number. Plan refills them in step with aConstraint, so one number finds the same constraint in
// all three.
std::vector<int> g_valueTypes;
// Takes the place of sqlite3_vtab_collation, which works only on index information that SQLite
// itself built during a best-index call, not on a structure filled by hand.
const char* TestCollation(sqlite3_index_info*, int index) {
    return g_collations[static_cast<std::size_t>(index)];
}
// Gives the type set in Con::value, so a case can state whether the right-hand value is known when
// planning without preparing a statement.
int TestValueType(sqlite3_index_info*, int index) {
    return g_valueTypes[static_cast<std::size_t>(index)];
}

// Index information as SQLite fills it, and what planning answered.
struct Planned {
    // The chosen key's position in the table's keys, or -1 for the full scan.
    int index = 0;
    std::vector<Use> usage;
    bool orderConsumed = false;
    bool unique = false;
    // Stands for a null idxStr. It differs from any encoded plan, which starts with "asc" or
    // "desc", so a missing plan cannot pass for an empty one.
    std::string plan = "<none>";
    double cost = 0.0;
    sqlite3_int64 rows = 0;
};

// Runs one planning call as SQLite would and copies the answers out. The vectors are filled
// completely before their data pointers go into the index information and live until the end of
// the function, so those pointers stay valid during the call.
Planned Plan(OrvVtab& table, const std::vector<Con>& constraints, const std::vector<Ord>& order) {
    std::vector<sqlite3_index_info::sqlite3_index_constraint> cons;
    // Starts zeroed, so a constraint that planning leaves alone reads as argv 0 without omit,
    // which is kUnused.
    std::vector<sqlite3_index_info::sqlite3_index_constraint_usage> usage(constraints.size());
    std::vector<sqlite3_index_info::sqlite3_index_orderby> orderBy;
    g_collations.clear();
    g_valueTypes.clear();
    for (const Con& c : constraints) {
        // The fields are column, operator, usable and the term offset, which SQLite keeps for
        // itself and which is 0 here.
        cons.push_back(
            {c.column, static_cast<unsigned char>(c.op), static_cast<unsigned char>(c.usable), 0});
        g_collations.push_back(c.collation);
        g_valueTypes.push_back(c.value);
    }
    for (const Ord& o : order)
        orderBy.push_back({o.column, static_cast<unsigned char>(o.desc)});
    // Zeroed as a whole, so idxStr starts as null and a non-null pointer afterwards must come from
    // planning.
    sqlite3_index_info info{};
    info.nConstraint = static_cast<int>(cons.size());
    info.aConstraint = cons.data();
    info.nOrderBy = static_cast<int>(orderBy.size());
    info.aOrderBy = orderBy.data();
    info.aConstraintUsage = usage.data();
    info.idxFlags = 0x40; // another flag that planning must keep

    // A failed EXPECT does not stop the function, so the answers are still collected and the case
    // is reported with its other differences.
    EXPECT_EQ(orv::PlanBestIndex(table, &info, TestCollation, TestValueType), SQLITE_OK);
    // Fails if planning assigns idxFlags instead of adding its own bit to it.
    EXPECT_EQ(info.idxFlags & 0x40, 0x40);

    Planned out;
    out.index = info.idxNum;
    for (const auto& u : usage)
        out.usage.push_back({u.argvIndex, u.omit != 0});
    out.orderConsumed = info.orderByConsumed != 0;
    out.unique = (info.idxFlags & SQLITE_INDEX_SCAN_UNIQUE) != 0;
    // The full scan carries no plan text. Any other plan must be marked for freeing, since SQLite
    // would otherwise leak it; here the test takes SQLite's part and frees it after the copy.
    if (info.idxStr != nullptr) {
        out.plan = info.idxStr;
        EXPECT_EQ(info.needToFreeIdxStr, 1);
        sqlite3_free(info.idxStr);
    }
    out.cost = info.estimatedCost;
    out.rows = info.estimatedRows;
    return out;
}

// R = 1000 rows; A: 4 bytes at 0, an equality keeps 1/10; B: 2 bytes at 4,
// keeps 1/5. One key (A, B) with duplicates, 2 per lookup; a full scan costs
// exactly what the key costs without constraints.
const TableSetup kComposite = {
    {"A CHAR(4) DENSITY 10", "B CHAR(2) DENSITY 5"}, 1000, 2002, {{{0, 1}, false, 2}}};
// The scan is 0.1 cheaper than the key's 2 x (1000 + 1) = 2002, so the key wins only if it offers
// more than cost, such as the order. Copying from kComposite works because objects in one source
// file are initialized in the order of their definitions.
const TableSetup kCompositeCheapScan = {kComposite.specs, 1000, 2001.9, kComposite.keys};
// Key 0 (A, B) unique but dear, key 1 (A) with duplicates and cheap.
const TableSetup kUnique = {kComposite.specs, 1000, 1e6, {{{0, 1}, true, 1000}, {{0}, false, 1}}};
// A unique 4-byte key under A, and C: 6 bytes at the same offset.
const TableSetup kWide = {
    {"A CHAR(4) DENSITY 10", "C CHAR(6) OFFSET 0 DENSITY 100"}, 1000, 1e6, {{{0}, true, 1}}};
// A unique key whose segments hold no bytes.
const TableSetup kEmptyKey = {{"A CHAR(4)"}, 1000, 1e6, {{{}, true, 1}}};
// One key per column kind, each with duplicates; the full scan costs less
// than any key without constraints.
const TableSetup kKinds = {{"N INT DENSITY 10",                      // 0: binary, 4 bytes at 0
                            "S INT(3) DENSITY 10",                   // 1: signed digits at 4
                            "U INT(3) UNSIGNED DENSITY 10",          // 2: digits at 7
                            "D CHAR(2) DEFAULT 'zz' DENSITY 10",     // 3: at 10
                            "X CHAR(1) OFFSET 13 DENSITY 10",        // 4: inside W
                            "W CHAR(2) OFFSET 13 DEFAULT 'ab'",      // 5
                            "NC CHAR(2) COLLATE NOCASE DENSITY 10"}, // 6: at 15
                           1000,
                           500,
                           {{{0}, false, 1},
                            {{1}, false, 1},
                            {{2}, false, 1},
                            {{3}, false, 1},
                            {{4}, false, 1},
                            {{6}, false, 1}}};

// One planning call with its complete expected answer. Fields from index onward mirror Planned.
struct Case {
    const char* name;
    const TableSetup* table;
    std::vector<Con> constraints;
    std::vector<Ord> order;
    // With -1, the full scan, plan is nullptr and cost is the table's fullScanCost.
    int index;
    // Holds one entry for each constraint of the case, in the same order, with kUnused for those
    // left to SQLite.
    std::vector<Use> usage;
    // True only if the chosen scan delivers the requested order, so that SQLite can leave out its
    // sort.
    bool orderConsumed;
    // Set when at most one row can match, which takes a unique key with all its parts fixed by
    // equalities.
    bool unique;
    const char* plan;
    // Excludes any charge for sorting: for an ORDER BY on B over kCompositeCheapScan the scan
    // still reports 2001.9. Sorting shows only in the choice, as when ORDER BY on U takes the key
    // at 1001 over the scan at 500.
    double cost;
    // Rounded up to a whole row while the cost keeps the fraction: two ranges on A leave 1000 / 4
    // / 4 = 62.5 rows, so the cost is (62.5 + 1) x 2 = 127 and the estimate 63.
    sqlite3_int64 rows;
};

// The answer for a constraint that adds nothing to the plan and is checked by SQLite alone.
const Use kUnused{0, false};

// The expected costs follow (skips + rows + 1) x factor. An equality on A leaves 1000 / 10 = 100
// rows and costs (100 + 1) x 2 = 202. A range keeps a quarter, 250 rows. An equality on B alone
// leaves 200 rows but must be found again under each of the 10 values of A, which adds 2 x (1 -
// 0.2) x 10 = 16 and gives (16 + 200 + 1) x 2 = 434.
TEST(OrvVtabPlanner, BestIndexOnHandFilledIndexInformation) {
    // In the kWide cases only the first 4 of C's 6 bytes are in the key. For C > 'ABCDAA' the row
    // 'ABCDEF' matches although its key part 'ABCD' equals the bound's, so the bound must include
    // equality and SQLite must check the row again. In the kUnique cases the fully fixed key 0 is
    // chosen at 1000 although key 1 would cost (100 + 1) x 1 = 101; with A alone fixed, key 1
    // wins.
    const Case cases[] = {
        // Without constraints a key costs its factor x (R + 1); a tie with the
        // full scan goes to the key.
        {"no constraints, tie", &kComposite, {}, {}, 0, {}, false, false, "asc", 2002, 1000},
        {"no constraints, full scan cheaper",
         &kCompositeCheapScan,
         {},
         {},
         -1,
         {},
         false,
         false,
         nullptr,
         2001.9,
         1000},
        {"equality on the first key column",
         &kComposite,
         {{0, EQ}},
         {},
         0,
         {{1, true}},
         false,
         false,
         "asc lower c0@0+4=a0 upper c0@0+4=a0",
         (100 + 1) * 2,
         100},
        {"equalities on both columns",
         &kComposite,
         {{1, EQ}, {0, EQ}},
         {},
         0,
         {{2, true}, {1, true}},
         false,
         false,
         "asc lower c0@0+4=a0,c1@4+2=a1 upper c0@0+4=a0,c1@4+2=a1",
         (20 + 1) * 2,
         20},
        // A range is checked again by SQLite: no omit.
        {"range on the first column",
         &kComposite,
         {{0, GT}},
         {},
         0,
         {{1, false}},
         false,
         false,
         "asc lower c0@0+4>a0",
         (250 + 1) * 2,
         250},
        {"lower and upper range",
         &kComposite,
         {{0, LE}, {0, GE}},
         {},
         0,
         {{2, false}, {1, false}},
         false,
         false,
         "asc lower c0@0+4>=a0 upper c0@0+4<=a1",
         (62.5 + 1) * 2,
         63},
        // After a range the equality on B is met again for each A: skip cost
        // 2 x (1 - 0.2) x 2.5.
        {"range then equality",
         &kComposite,
         {{0, GT}, {1, EQ}},
         {},
         0,
         {{1, false}, {2, true}},
         false,
         false,
         "asc lower c0@0+4>a0,c1@4+2=a1 upper c1@4+2=a1",
         (4 + 50 + 1) * 2,
         50},
        {"equality on the second column only",
         &kComposite,
         {{1, EQ}},
         {},
         0,
         {{1, true}},
         false,
         false,
         "asc lower c1@4+2=a0 upper c1@4+2=a0",
         (16 + 200 + 1) * 2,
         200},
        {"unusable constraint",
         &kComposite,
         {{0, EQ, false}},
         {},
         0,
         {kUnused},
         false,
         false,
         "asc",
         2002,
         1000},
        {"NOCASE constraint",
         &kComposite,
         {{0, EQ, true, "NOCASE"}},
         {},
         0,
         {kUnused},
         false,
         false,
         "asc",
         2002,
         1000},
        {"rowid constraint",
         &kComposite,
         {{-1, EQ}},
         {},
         0,
         {kUnused},
         false,
         false,
         "asc",
         2002,
         1000},
        {"constraint on an undescribed column",
         &kComposite,
         {{2, EQ}},
         {},
         0,
         {kUnused},
         false,
         false,
         "asc",
         2002,
         1000},
        {"other operators",
         &kComposite,
         {{0, NE}, {0, LIKE}},
         {},
         0,
         {kUnused, kUnused},
         false,
         false,
         "asc",
         2002,
         1000},

        // ORDER BY.
        {"order by the first key column",
         &kComposite,
         {},
         {{0}},
         0,
         {},
         true,
         false,
         "asc",
         2002,
         1000},
        {"order by it descending",
         &kComposite,
         {},
         {{0, true}},
         0,
         {},
         true,
         false,
         "desc",
         2002,
         1000},
        {"both key columns descending",
         &kComposite,
         {},
         {{0, true}, {1, true}},
         0,
         {},
         true,
         false,
         "desc",
         2002,
         1000},
        {"mixed directions",
         &kComposite,
         {},
         {{0}, {1, true}},
         0,
         {},
         false,
         false,
         "asc",
         2002,
         1000},
        {"second column after an equality on the first",
         &kComposite,
         {{0, EQ}},
         {{1}},
         0,
         {{1, true}},
         true,
         false,
         "asc lower c0@0+4=a0 upper c0@0+4=a0",
         202,
         100},
        {"second column alone", &kComposite, {}, {{1}}, 0, {}, false, false, "asc", 2002, 1000},
        {"terms out of key order",
         &kComposite,
         {},
         {{1}, {0}},
         0,
         {},
         false,
         false,
         "asc",
         2002,
         1000},
        {"order by rowid", &kComposite, {}, {{-1}}, 0, {}, false, false, "asc", 2002, 1000},
        {"ordered scan beats the sort",
         &kCompositeCheapScan,
         {},
         {{0}},
         0,
         {},
         true,
         false,
         "asc",
         2002,
         1000},
        {"unordered key loses to the cheaper scan",
         &kCompositeCheapScan,
         {},
         {{1}},
         -1,
         {},
         false,
         false,
         nullptr,
         2001.9,
         1000},

        // A unique key with every part fixed wins whatever it costs.
        {"unique key fully fixed",
         &kUnique,
         {{0, EQ}, {1, EQ}},
         {},
         0,
         {{1, true}, {2, true}},
         false,
         true,
         "asc lower c0@0+4=a0,c1@4+2=a1 upper c0@0+4=a0,c1@4+2=a1",
         1000,
         1},
        {"unique key partly fixed",
         &kUnique,
         {{0, EQ}},
         {},
         1,
         {{1, true}},
         false,
         false,
         "asc lower c0@0+4=a0 upper c0@0+4=a0",
         101,
         100},

        {"a key without bytes is never unique", &kEmptyKey, {}, {}, 0, {}, false, false, "asc",
         1001, 1000},

        // A bound on the 6-byte C over the 4-byte key: 4 bytes of it, never
        // omitted; GT becomes GE; a range divides the rows by 3.
        {"equality wider than the key",
         &kWide,
         {{1, EQ}},
         {},
         0,
         {{1, false}},
         false,
         true,
         "asc lower c1@0+4=a0 upper c1@0+4=a0",
         1,
         1},
        {"GT wider than the key",
         &kWide,
         {{1, GT}},
         {},
         0,
         {{1, false}},
         false,
         false,
         "asc lower c1@0+4>=a0",
         1000.0 / 3 + 1,
         334},
        {"LT wider than the key",
         &kWide,
         {{1, LT}},
         {},
         0,
         {{1, false}},
         false,
         false,
         "asc upper c1@0+4<=a0",
         1000.0 / 3 + 1,
         334},
        {"two equalities on one key part: the wider",
         &kWide,
         {{0, EQ}, {1, EQ}},
         {},
         0,
         {kUnused, {1, false}},
         false,
         true,
         "asc lower c1@0+4=a0 upper c1@0+4=a0",
         1,
         1},
        {"an equality before a range on one part",
         &kWide,
         {{1, GT}, {0, EQ}},
         {},
         0,
         {kUnused, {1, true}},
         false,
         true,
         "asc lower c0@0+4=a0 upper c0@0+4=a0",
         1,
         1},

        // Column kinds.
        {"binary equality",
         &kKinds,
         {{0, EQ}},
         {},
         0,
         {{1, true}},
         false,
         false,
         "asc lower c0@0+4=a0 upper c0@0+4=a0",
         101,
         100},
        {"binary range", &kKinds, {{0, GT}}, {}, -1, {kUnused}, false, false, nullptr, 500, 1000},
        {"signed range", &kKinds, {{1, LT}}, {}, -1, {kUnused}, false, false, nullptr, 500, 1000},
        {"unsigned range",
         &kKinds,
         {{2, LT}},
         {},
         2,
         {{1, false}},
         false,
         false,
         "asc upper c2@0+3<a0",
         251,
         250},
        {"column with a DEFAULT",
         &kKinds,
         {{3, EQ}},
         {},
         -1,
         {kUnused},
         false,
         false,
         nullptr,
         500,
         1000},
        {"column inside a DEFAULT",
         &kKinds,
         {{4, EQ}},
         {},
         -1,
         {kUnused},
         false,
         false,
         nullptr,
         500,
         1000},
        {"NOCASE column, NOCASE constraint",
         &kKinds,
         {{6, EQ, true, "NOCASE"}},
         {},
         -1,
         {kUnused},
         false,
         false,
         nullptr,
         500,
         1000},
        {"NOCASE column, BINARY constraint",
         &kKinds,
         {{6, EQ}},
         {},
         5,
         {{1, true}},
         false,
         false,
         "asc lower c6@0+2=a0 upper c6@0+2=a0",
         101,
         100},
        // A text column is compared as a number with a value of numeric
        // affinity: only a text known when planning lets SQLite skip its check.
        {"text column, number value",
         &kKinds,
         {{6, EQ, true, "BINARY", SQLITE_INTEGER}},
         {},
         5,
         {{1, false}},
         false,
         false,
         "asc lower c6@0+2=a0 upper c6@0+2=a0",
         101,
         100},
        {"text column, value unknown when planning",
         &kKinds,
         {{6, EQ, true, "BINARY", 0}},
         {},
         5,
         {{1, false}},
         false,
         false,
         "asc lower c6@0+2=a0 upper c6@0+2=a0",
         101,
         100},
        {"number column, value unknown when planning",
         &kKinds,
         {{0, EQ, true, "BINARY", 0}},
         {},
         0,
         {{1, true}},
         false,
         false,
         "asc lower c0@0+4=a0 upper c0@0+4=a0",
         101,
         100},
        {"order by a binary column", &kKinds, {}, {{0}}, -1, {}, false, false, nullptr, 500, 1000},
        {"order by a signed column", &kKinds, {}, {{1}}, -1, {}, false, false, nullptr, 500, 1000},
        {"order by an unsigned column", &kKinds, {}, {{2}}, 2, {}, true, false, "asc", 1001, 1000},
        {"order by a column with a DEFAULT",
         &kKinds,
         {},
         {{3}},
         -1,
         {},
         false,
         false,
         nullptr,
         500,
         1000},
        {"order by a NOCASE column", &kKinds, {}, {{6}}, -1, {}, false, false, nullptr, 500, 1000},
    };
    for (const Case& c : cases) {
        // Puts the case's name into any failure below, which would otherwise show only the shared
        // line of the loop.
        SCOPED_TRACE(c.name);
        // A new table for each case, so nothing that planning leaves in one can reach the next.
        const std::unique_ptr<OrvVtab> table = MakeTable(*c.table);
        const Planned p = Plan(*table, c.constraints, c.order);
        EXPECT_EQ(p.index, c.index);
        EXPECT_EQ(p.usage, c.usage);
        EXPECT_EQ(p.orderConsumed, c.orderConsumed);
        EXPECT_EQ(p.unique, c.unique);
        // A null expected plan is mapped to the same marker that Planned starts with.
        EXPECT_EQ(p.plan, c.plan != nullptr ? c.plan : "<none>");
        // The tolerance is relative, because costs such as 1000 / 3 + 1 or those with a skip part
        // of 0.8 x 2.5 need not come out to the last bit.
        EXPECT_NEAR(p.cost, c.cost, 1e-9 * c.cost);
        EXPECT_EQ(p.rows, c.rows);
    }
}

// Costs are compared as doubles: infinite and undefined costs lose without
// any conversion, and row estimates stay within what SQLite takes.
TEST(OrvVtabPlanner, HugeAndUndefinedCosts) {
    // With both costs infinite the scan is expected, although a finite tie goes to the key. An
    // undefined factor makes the key's cost NaN, for which every ordered comparison is false, so
    // the choice must not read a false "scan is cheaper" as a win for the key. The row count 1e30
    // does not fit a 64-bit integer and is expected as 10^18.
    const struct {
        const char* name;
        double rowCount, fullScanCost, costFactor;
        int index;
        double cost;
        sqlite3_int64 rows;
    } cases[] = {
        {"both infinite", 1e30, kInf, kInf, -1, kInf, 1000000000000000000},
        {"key finite", 1e30, kInf, 1, 0, 1e30 + 1, 1000000000000000000},
        {"key undefined", 10, 100, std::nan(""), -1, 100, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TableSetup setup{{"A CHAR(4)"}, c.rowCount, c.fullScanCost, {{{0}, false, 0}}};
        const std::unique_ptr<OrvVtab> table = MakeTable(setup);
        // Replaces the placeholder 0 from the setup before planning reads it.
        table->keys[0].costFactor = c.costFactor;
        const Planned p = Plan(*table, {}, {});
        EXPECT_EQ(p.index, c.index);
        // Compared exactly, since a relative tolerance has no meaning at infinity. 1e30 + 1 is the
        // same double as 1e30, so rounding cannot disturb the second case.
        EXPECT_EQ(p.cost, c.cost);
        EXPECT_EQ(p.rows, c.rows);
    }
}

// Simulates an exhausted memory at a known point, the question for a constraint's collation,
// without touching the allocator.
const char* ThrowingCollation(sqlite3_index_info*, int) {
    throw std::bad_alloc();
}

// Running out of memory while planning is an answer, never an exception.
TEST(OrvVtabPlanner, OutOfMemoryIsAnAnswer) {
    const std::unique_ptr<OrvVtab> table = MakeTable(kComposite);
    // A usable equality on the key's first column, so that planning has a reason to ask for its
    // collation and reaches the throwing callback.
    std::vector<sqlite3_index_info::sqlite3_index_constraint> cons = {{0, EQ, 1, 0}};
    std::vector<sqlite3_index_info::sqlite3_index_constraint_usage> usage(1);
    sqlite3_index_info info{};
    info.nConstraint = 1;
    info.aConstraint = cons.data();
    info.aConstraintUsage = usage.data();
    // The exception has to be caught inside planning, because it must not travel through SQLite's
    // C code, and turned into the result code SQLite knows.
    EXPECT_EQ(orv::PlanBestIndex(*table, &info, ThrowingCollation, TestValueType), SQLITE_NOMEM);
    ASSERT_NE(table->zErrMsg, nullptr);
    // The message starts with the name MakeTable gives to the table.
    EXPECT_STREQ(table->zErrMsg, "t: ORV error 101 planning");
    // No plan text may be left behind by a planning call that failed.
    EXPECT_EQ(info.idxStr, nullptr);
}

// Equalities come first, then lower bounds, then upper bounds. Within a rank the smaller offset
// leads, at one offset the wider column, and between equals the earlier constraint.
TEST(OrvVtabPlanner, ConstraintsSortByRankOffsetWidthAndIndex) {
    // A: 4 bytes at 0, B: 2 bytes at 4, C: 6 bytes at 0.
    const TableSetup more{{"A CHAR(4)", "B CHAR(2)", "C CHAR(6) OFFSET 0"}, 10, 10, {}};
    // No keys are needed, since the order depends only on the constraints and on their columns'
    // offsets and widths.
    const std::unique_ptr<OrvVtab> abc = MakeTable(more);
    std::vector<sqlite3_index_info::sqlite3_index_constraint> cons = {
        {1, LT, 1, 0}, // 0: B, rank 2
        {1, GE, 1, 0}, // 1: B, rank 1
        {0, GT, 1, 0}, // 2: A, rank 1
        {0, EQ, 1, 0}, // 3: A, rank 0
        {2, EQ, 1, 0}, // 4: C, rank 0, wider than A at the same offset
        {1, EQ, 1, 0}, // 5: B, rank 0
        {2, GT, 1, 0}, // 6: C, rank 1
        {0, EQ, 1, 0}, // 7: A again
    };
    sqlite3_index_info info{};
    info.nConstraint = static_cast<int>(cons.size());
    info.aConstraint = cons.data();
    // Sorting rearranges these constraint numbers and leaves the constraints in place, so a number
    // keeps its meaning for the usage array.
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7};
    orv::SortConstraints(*abc, info, order);
    // Rank 0 gives 4 (C, 6 bytes at 0), 3 and 7 (A, 4 bytes at 0), then 5 (B at 4). Rank 1 gives
    // 6, 2 and 1 by the same rules, and the upper bound 0 comes last.
    EXPECT_EQ(order, (std::vector<int>{4, 3, 7, 5, 6, 2, 1, 0}));
    // Constraints 3 and 7 are alike except for their position. The comparison must still be
    // strict, true one way and false the other and for an element with itself, as standard sorting
    // requires.
    EXPECT_TRUE(orv::CompareConstraints(*abc, info, 3, 7));
    EXPECT_FALSE(orv::CompareConstraints(*abc, info, 7, 3));
    EXPECT_FALSE(orv::CompareConstraints(*abc, info, 3, 3));
}

// Encodes a plan, checks the exact text and decodes it back, so both directions are held to one
// format and not merely to each other.
TEST(OrvVtabPlan, TextRoundTrip) {
    OrvVtabPlan plan;
    plan.ascending = false;
    // A bound is column, offset, length, operator and argument number, so {3, 4, 2, GE, 1} is
    // written c3@4+2>=a1. The equality stands in both lists with the same argument 0, since it
    // limits the scan from both ends.
    plan.lower = {{0, 0, 4, EQ, 0}, {3, 4, 2, GE, 1}};
    // One entry longer than the lower bound, and with a column number of two digits.
    plan.upper = {{0, 0, 4, EQ, 0}, {3, 4, 2, LT, 2}, {12, 6, 1, LE, 3}};
    char* text = orv::EncodeVtabPlan(plan);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "desc lower c0@0+4=a0,c3@4+2>=a1 upper c0@0+4=a0,c3@4+2<a2,c12@6+1<=a3");
    OrvVtabPlan read;
    EXPECT_TRUE(orv::DecodeVtabPlan(text, read));
    EXPECT_EQ(read, plan);
    // The text comes from SQLite's allocator, because as idxStr it would be freed by SQLite.
    sqlite3_free(text);

    const struct {
        OrvVtabPlan plan;
        const char* text;
    } shapes[] = {
        {OrvVtabPlan{}, "asc"},
        {OrvVtabPlan{true, {{1, 0, 2, GT, 0}}, {}}, "asc lower c1@0+2>a0"},
        {OrvVtabPlan{true, {}, {{1, 0, 2, LT, 0}}}, "asc upper c1@0+2<a0"},
    };
    // Covers plans in which one or both bounds are absent; an absent bound leaves out its keyword
    // too.
    for (const auto& s : shapes) {
        char* encoded = orv::EncodeVtabPlan(s.plan);
        EXPECT_STREQ(encoded, s.text);
        sqlite3_free(encoded);
        // The same record is decoded into again and again, so decoding must replace what it held.
        // The first shape, "asc", has to clear the bounds and the descending direction left by the
        // plan above.
        EXPECT_TRUE(orv::DecodeVtabPlan(s.text, read)) << s.text;
        EXPECT_EQ(read, s.plan) << s.text;
    }
}

// Decoding must accept the whole text or refuse it: a good beginning followed by a blank, a line
// feed or a comma is not enough, and neither are repeated or swapped bounds.
TEST(OrvVtabPlan, MalformedTextsAreRefused) {
    // The column number 1234567890 would still fit a 32-bit int, so its refusal shows a tighter
    // limit than the type's own.
    const char* const texts[] = {
        "",
        "ascending",
        "up",
        "asc ",
        "asc lower",
        "asc lower ",
        "asc lower c0@0+4=a0,",
        "asc lower c0@0+4==a0",
        "asc lower c0@0+4!a0",
        "asc lower c0@0+4=",
        "asc lower c0@0+=a0",
        "asc lower c-1@0+4=a0",
        "asc lower c1234567890@0+4=a0",
        "asc upper c0@0+4<a0 lower c0@0+4>a0",
        "asc lower c0@0+4=a0 lower c0@0+4=a0",
        "asc lower c0@0+4=a0 ",
        "asc lower c0@0+4=a0\n",
        "asc lower c0 @0+4=a0",
    };
    for (const char* text : texts) {
        OrvVtabPlan plan;
        EXPECT_FALSE(orv::DecodeVtabPlan(text, plan)) << '"' << text << '"';
    }
    OrvVtabPlan plan;
    // A full scan has no plan text, so a null pointer must be refused rather than read.
    EXPECT_FALSE(orv::DecodeVtabPlan(nullptr, plan));
}

} // namespace
