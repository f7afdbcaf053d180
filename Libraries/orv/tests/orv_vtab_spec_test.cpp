// Column declarations of "orv" tables read into columns: types, widths,
// offsets, keywords, literals, selectivities and overlap links.
#include "orv/sql/orv_vtab_spec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

using orv::OrvVtabColumn;
using orv::OrvVtabSpecReader;

// Feeds column declarations to a spec reader and compares the columns it builds with tables of
// expected values. Accepted declarations go through ReadAll, which runs one reader over the list
// in order, so a column's expected offset can depend on the columns before it. KindOf and Bytes
// turn codecs and record images into strings, which keeps the tables short and the failure output
// readable. Refused declarations get a new reader each, because a refusal also blocks the reads
// that follow. The test of the declared part's length needs no reader at all.
std::string KindOf(const orv::OrvField& codec) {
    if (dynamic_cast<const orv::OrvTextField*>(&codec))
        return "text";
    if (dynamic_cast<const orv::OrvNumField*>(&codec))
        return "number";
    if (dynamic_cast<const orv::OrvComp0Field*>(&codec))
        return "comp0";
    if (dynamic_cast<const orv::OrvComp4Field*>(&codec))
        return "comp4";
    if (dynamic_cast<const orv::OrvDateField*>(&codec))
        return "date";
    if (dynamic_cast<const orv::OrvDaysField*>(&codec))
        return "days";
    if (dynamic_cast<const orv::OrvTimeField*>(&codec))
        return "time";
    if (dynamic_cast<const orv::OrvDatetimeField*>(&codec))
        return "datetime";
    if (dynamic_cast<const orv::OrvTimestampField*>(&codec))
        return "timestamp";
    // A codec type not listed above matches no expected kind, so it fails the comparison instead
    // of passing unnoticed.
    return "?";
}

// Keeps the raw bytes, padding and leading zeros included, so an expected image such as "007" or
// "N  " also checks the stored width.
std::string Bytes(const orv::RecordImage& image) {
    return std::string(image.begin(), image.end());
}

// Reads `specs` in order into one table; every one must be accepted.
std::vector<OrvVtabColumn> ReadAll(const std::vector<const char*>& specs, int recordLength,
                                   double rowCount, int* defaultCheckWidth = nullptr) {
    // One reader takes the whole list, since default offsets and overlap links depend on the
    // columns read before.
    OrvVtabSpecReader reader("t", recordLength, rowCount);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a refusal the caller's size check stops the test.
    for (const char* spec : specs)
        EXPECT_TRUE(reader.Read(spec)) << spec << ": " << reader.Error().text;
    // Comes after the last Read and before any result is taken, so the tests see the columns in
    // their finished state.
    reader.Finish();
    if (defaultCheckWidth != nullptr)
        *defaultCheckWidth = reader.DefaultCheckWidth();
    // The reader is local and ends here, so its columns are moved out. The default check width has
    // to be fetched before this point.
    return std::move(reader.Columns());
}

// The declared part stops before the blank that precedes the keyword found. SELECTIVITY and
// DENSITY do not end it: "K CHAR(1) NOT NULL DENSITY 5 DEFAULT 'A'" is cut at DEFAULT and keeps
// DENSITY 5.
TEST(OrvVtabSpec, DeclaredPartEndsAtTheFirstKeywordInFixedOrder) {
    const struct {
        const char* spec;
        const char* declared;
    } cases[] = {
        {"NAME CHAR(30)", "NAME CHAR(30)"},
        {"AMOUNT DECIMAL(9,2) UNSIGNED DENSITY 4", "AMOUNT DECIMAL(9,2)"},
        // SQLite trims its module arguments: the end counts as the blank.
        {"AMOUNT DECIMAL(9,2) UNSIGNED", "AMOUNT DECIMAL(9,2)"},
        {"X INT(2) UNSIGNEDX", "X INT(2) UNSIGNEDX"},
        {"K CHAR(1) CHECK (K IN ('A')) DEFAULT 'A'", "K CHAR(1)"},
        {"K CHAR(1) DEFAULT 'A' OFFSET 3", "K CHAR(1)"},
        {"K CHAR(1) OFFSET 3", "K CHAR(1)"},
        // The order of the search decides, not the position.
        {"K CHAR(1) OFFSET 3 CHECK (K IN ('A'))", "K CHAR(1) OFFSET 3"},
        {"K INT(2) OFFSET 3 UNSIGNED", "K INT(2) OFFSET 3"},
        {"K CHAR(1) SELECTIVITY 5", "K CHAR(1) SELECTIVITY 5"},
        {"K CHAR(1) NOT NULL DENSITY 5 DEFAULT 'A'", "K CHAR(1) NOT NULL DENSITY 5"},
        {"", ""},
    };
    // The function returns a length, so the prefix of that many characters is compared. An empty
    // declaration gives length 0.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(c.spec, orv::VtabSpecLength(c.spec)), c.declared) << c.spec;
}

// No declaration here has an OFFSET, so each column starts where the one before it ends: D at 8
// with width 12 puts D14 at 20, and its 14 bytes put DD at 34. A row inserted or resized shifts
// the offsets of all rows after it.
TEST(OrvVtabSpec, EveryTypeGivesItsCodecWidthAndOffset) {
    const struct {
        const char* spec;
        const char* name;
        const char* kind;
        int width;
        int offset;
        int decimals; // number fields only
        // Compared for number fields only, like the decimals; the value in the other rows is not
        // checked.
        bool isSigned;
        // Expected true for text, date and time columns and for unsigned digit fields, false for
        // signed digit fields and for the comp0 and comp4 integers.
        bool bytesOrdered;
    } cases[] = {
        {"S TIMESTAMP", "S", "timestamp", 4, 0, 0, false, true},
        {"S8 TIMESTAMP(8)", "S8", "timestamp", 4, 4, 0, false, true},
        {"D DATETIME", "D", "datetime", 12, 8, 0, false, true},
        {"D14 DATETIME(14)", "D14", "datetime", 14, 20, 0, false, true},
        {"DD DATE_TO_DAYS", "DD", "days", 8, 34, 0, false, true},
        {"DT DATE", "DT", "date", 8, 42, 0, false, true},
        {"T TIME", "T", "time", 4, 50, 0, false, true},
        {"T6 TIME(6)", "T6", "time", 6, 54, 0, false, true},
        {"AMOUNT DECIMAL(9,2) UNSIGNED", "AMOUNT", "number", 9, 60, 2, false, true},
        {"BAL DECIMAL( 7 , 2 ) NOT NULL", "BAL", "number", 7, 69, 2, true, false},
        {"Q5 INT(5)", "Q5", "number", 5, 76, 0, true, false},
        {"QI INTEGER", "QI", "comp4", 4, 81, 0, false, false},
        {"Q INT", "Q", "comp4", 4, 85, 0, false, false},
        {"QS SMALLINT", "QS", "comp0", 2, 89, 0, false, false},
        {"QD DECIMAL", "QD", "comp4", 4, 91, 0, false, false},
        {"SW SMALLINT(4) UNSIGNED", "SW", "number", 4, 95, 0, false, true},
        {"NAME CHAR(30)", "NAME", "text", 30, 99, 0, false, true},
        {"  \"QUOTED\" CHAR (2)", "QUOTED", "text", 2, 129, 0, false, true},
        // Decimals only inside the type's own parentheses.
        {"QTY INT(3) CHECK (QTY IN (1,2,3))", "QTY", "number", 3, 131, 0, true, false},
        // A width only there too: this is a binary INT, not a 5-digit one.
        {"QTY3 INT CHECK (5 < QTY3)", "QTY3", "comp4", 4, 134, 0, false, false},
        {"W DECIMAL(29,29) UNSIGNED", "W", "number", 29, 138, 29, false, true},
    };
    std::vector<const char*> specs;
    for (const auto& c : cases)
        specs.push_back(c.spec);
    // The last column ends at 138 + 29 = 167, well inside the 400-byte record, so no row is
    // refused for its position.
    const std::vector<OrvVtabColumn> columns = ReadAll(specs, 400, 1000);
    // Fatal, because the loop pairs columns and cases by index.
    ASSERT_EQ(columns.size(), std::size(cases));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = cases[i];
        const OrvVtabColumn& column = columns[i];
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(column.name, c.name);
        EXPECT_EQ(KindOf(*column.codec), c.kind);
        EXPECT_EQ(column.Width(), c.width);
        EXPECT_EQ(column.offset, c.offset);
        EXPECT_EQ(column.bytesOrdered, c.bytesOrdered);
        if (const auto* number = dynamic_cast<const orv::OrvNumField*>(column.codec.get())) {
            EXPECT_EQ(number->Decimals(), c.decimals);
            EXPECT_EQ(number->IsSigned(), c.isSigned);
        }
        // -1 means no link. These columns lie end to end, so none covers another.
        EXPECT_EQ(column.overlapLink, -1);
        EXPECT_FALSE(column.collated);
        EXPECT_FALSE(column.defaultShown);
    }
}

// A usable SELECTIVITY wins over DENSITY, and either wins over the IN list. DENSITY d gives 1/d,
// so 50 gives 0.02; a list of n values gives 1/n; with none of them the result is 0. A column
// after an OFFSET continues from there: CODE at 20 with width 2 puts NEXT at 22.
TEST(OrvVtabSpec, KeywordsGiveOffsetsValueListsDefaultsAndSelectivity) {
    const struct {
        const char* spec;
        int offset;
        std::vector<std::string> in; // the IN value images
        const char* defaultImage;    // null without a DEFAULT
        double selectivity;
    } cases[] = {
        {"ID CHAR(4)", 0, {}, nullptr, 0.0},
        {"KIND CHAR(1) CHECK (KIND IN ('A','B','C'))", 4, {"A", "B", "C"}, nullptr, 1.0 / 3},
        // 1000 rows: an equality keeps 100 / 5 of them.
        {"K2 CHAR(1) CHECK (K2 IN ('A','B','C')) SELECTIVITY 5", 5, {"A", "B", "C"}, nullptr, 0.02},
        {"K3 CHAR(1) CHECK (K3 IN ('A','B','C')) DENSITY 50", 6, {"A", "B", "C"}, nullptr, 0.02},
        {"K4 CHAR(1) SELECTIVITY 5 DENSITY 4", 7, {}, nullptr, 0.02},
        // Numbers not above 0 are passed over.
        {"K5 CHAR(1) CHECK (K5 IN ('A','B')) SELECTIVITY 0 DENSITY -2",
         8,
         {"A", "B"},
         nullptr,
         0.5},
        {"K6 CHAR(1) SELECTIVITY abc DENSITY 8", 9, {}, nullptr, 0.125},
        {"K7 CHAR(1) DENSITY nan", 10, {}, nullptr, 0.0},
        {"CODE CHAR(2) OFFSET 20", 20, {}, nullptr, 0.0},
        {"NEXT CHAR(2)", 22, {}, nullptr, 0.0},
        {"FLAG CHAR(1) DEFAULT 'Y'", 24, {}, "Y", 0.0},
        {"NUM INT(3) DEFAULT 7", 25, {}, "007", 0.0},
        {"BARE CHAR(3) DEFAULT N", 28, {}, "N  ", 0.0},
        // A list left open ends with the declaration.
        {"L CHAR(1) CHECK (L IN ('x', 'y'", 31, {"x", "y"}, nullptr, 0.5},
        {"E CHAR(2) CHECK (E IN ())", 32, {}, nullptr, 0.0},
        {"DQ CHAR(4) CHECK (DQ IN ('it''s'))", 34, {"it's"}, nullptr, 1.0},
        {"B INT(2) UNSIGNED CHECK (B IN (1 , 2 ,3)) DEFAULT 2",
         38,
         {"01", "02", "03"},
         "02",
         1.0 / 3},
        {"DATE DATE CHECK (DATE IN ('2024-02-29')) DEFAULT '2000-01-01'",
         40,
         {"20240229"},
         "20000101",
         1.0},
    };
    std::vector<const char*> specs;
    for (const auto& c : cases)
        specs.push_back(c.spec);
    // Starts at a value no width can have, so the final check also shows that ReadAll filled it
    // in.
    int defaultCheckWidth = -1;
    const std::vector<OrvVtabColumn> columns = ReadAll(specs, 60, 1000, &defaultCheckWidth);
    ASSERT_EQ(columns.size(), std::size(cases));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = cases[i];
        const OrvVtabColumn& column = columns[i];
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(column.offset, c.offset);
        std::vector<std::string> in;
        for (const orv::RecordImage& image : column.inValues)
            in.push_back(Bytes(image));
        EXPECT_EQ(in, c.in);
        // Fatal, because the default is dereferenced just below.
        ASSERT_EQ(column.defaultValue.has_value(), c.defaultImage != nullptr);
        if (c.defaultImage != nullptr) {
            EXPECT_EQ(Bytes(*column.defaultValue), c.defaultImage);
        }
        // Compared with a tolerance of a few units in the last place, as fractions like 1/3 and
        // 0.02 have no exact binary form.
        EXPECT_DOUBLE_EQ(column.selectivity, c.selectivity);
    }
    // The widest DEFAULT without an IN list: NUM and BARE, 3 bytes.
    EXPECT_EQ(defaultCheckWidth, 3);
}

// A column links to a later, wider column that covers all its bytes, and the first such link
// stays. Equal ranges do not link, so CODE and CODEFULL both keep -1.
TEST(OrvVtabSpec, OverlapLinksAndDefaultsThatReplaceBytes) {
    const std::vector<const char*> specs = {
        "YEAR CHAR(4)",                                         // 0
        "MONTH CHAR(2)",                                        // 1
        "DATE8 CHAR(8) OFFSET 0 DEFAULT '19800101'",            // 2: covers 0 and 1
        "CODE CHAR(2)",                                         // 3
        "CODEFULL CHAR(2) OFFSET 8 CHECK (CODEFULL IN ('AA'))", // 4: same bytes as 3
        "A CHAR(1) OFFSET 20",                                  // 5
        "AB CHAR(2) OFFSET 20 CHECK (AB IN ('xy'))",            // 6: covers 5
        "ABCD CHAR(4) OFFSET 20 DEFAULT 'wxyz'",                // 7: covers 6 (5 keeps its link)
        "OUT CHAR(1) OFFSET 24",                                // 8
        "NM CHAR(5) COLLATE NOCASE",                            // 9
        "NB CHAR(5) collate \"binary\"",                        // 10
    };
    const std::vector<OrvVtabColumn> columns = ReadAll(specs, 40, 10);
    ASSERT_EQ(columns.size(), specs.size());
    // Indexes into specs. OUT starts at 24, just past ABCD's bytes 20 to 23, and so has no link.
    const int links[] = {2, 2, -1, -1, -1, 6, 7, -1, -1, -1, -1};
    // True for a column with a DEFAULT and for those that reach one by links: A links to AB, which
    // has none, but AB links to ABCD, which does. An IN list alone, as on CODEFULL, does not
    // count.
    const bool shown[] = {true, true, true, false, false, true, true, true, false, false, false};
    // NOCASE sets the flag. BINARY does not, even quoted and in lower case.
    const bool collated[] = {false, false, false, false, false, false,
                             false, false, false, true,  false};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        SCOPED_TRACE(specs[i]);
        EXPECT_EQ(columns[i].overlapLink, links[i]);
        EXPECT_EQ(columns[i].defaultShown, shown[i]);
        EXPECT_EQ(columns[i].collated, collated[i]);
    }
}

// Oversized numbers must be clamped, not wrapped: a width of 4294967297 cut to 32 bits would be 1
// and fit the 10-byte record. Unknown types and bad positions give SQLITE_ERROR, while values that
// do not fit their column give SQLITE_CONSTRAINT_VTAB.
TEST(OrvVtabSpec, RefusedDeclarationsStopTheReader) {
    const struct {
        const char* spec;
        int code;
        const char* text;
    } cases[] = {
        {"NAME", SQLITE_ERROR, "t: Unknown type for column NAME"},
        {"NAME VARCHAR(3)", SQLITE_ERROR, "t: Unknown type for column NAME"},
        {"NAME char(3)", SQLITE_ERROR, "t: Unknown type for column NAME"},
        // A text without a width covers no bytes.
        {"NAME CHAR", SQLITE_ERROR, "t: Unknown type for column NAME"},
        {"NAME CHAR(0)", SQLITE_ERROR, "t: Unknown type for column NAME"},
        {"QTY INT(30)", SQLITE_ERROR, "t: Unknown type for column QTY"},
        {"QTY DECIMAL(5,6)", SQLITE_ERROR, "t: Unknown type for column QTY"},
        {"QTY DECIMAL(5,-1)", SQLITE_ERROR, "t: Unknown type for column QTY"},
        {"NAME CHAR(11)", SQLITE_ERROR,
         "t: Column NAME lies outside the record (offset 0, width 11, record length 10)"},
        {"NAME CHAR(2) OFFSET 9", SQLITE_ERROR,
         "t: Column NAME lies outside the record (offset 9, width 2, record length 10)"},
        {"NAME CHAR(2) OFFSET -1", SQLITE_ERROR,
         "t: Column NAME lies outside the record (offset -1, width 2, record length 10)"},
        {"NAME CHAR(2) OFFSET 99999999999999999999", SQLITE_ERROR,
         "t: Column NAME lies outside the record (offset 9223372036854775807, width 2, record "
         "length 10)"},
        {"NAME CHAR(4294967297)", SQLITE_ERROR,
         "t: Column NAME lies outside the record (offset 0, width 4294967295, record length "
         "10)"},
        {"K CHAR(1) CHECK (K IN ('A','BB','C'))", SQLITE_CONSTRAINT_VTAB,
         "t: Invalid value in column K valid values"},
        {"D DATE CHECK (D IN ('2024'))", SQLITE_CONSTRAINT_VTAB,
         "t: Invalid value in column D valid values"},
        {"K CHAR(1) DEFAULT 'AB'", SQLITE_CONSTRAINT_VTAB,
         "t: Invalid value in column K default value"},
        // The DEFAULT is read after a refused list; its message stands.
        {"K CHAR(1) CHECK (K IN ('AB')) DEFAULT 'CD'", SQLITE_CONSTRAINT_VTAB,
         "t: Invalid value in column K default value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        // A new reader for each case, since a refused one stays refused. Its record has 10 bytes,
        // so offset 9 with width 2 ends one byte too far.
        OrvVtabSpecReader reader("t", 10, 1);
        EXPECT_FALSE(reader.Read(c.spec));
        EXPECT_EQ(reader.Error().code, c.code);
        EXPECT_EQ(reader.Error().text, c.text);
        // A refused declaration leaves no partly built column behind.
        EXPECT_TRUE(reader.Columns().empty());
        // This declaration would fit the record; it fails only because the reader has already
        // refused one.
        EXPECT_FALSE(reader.Read("OK CHAR(1)"));
    }
}

} // namespace
