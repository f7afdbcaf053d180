// "orv" tables against SQLite itself: record files generated here (fixed
// records, records with a variable part, compressed records; unique,
// duplicate and composite keys; text, zoned, binary, signed, unsigned,
// decimal, date and time columns, DEFAULTs, IN lists and columns that share
// bytes) are declared as "orv" tables on one connection, and native tables
// with the same declared types hold the values the rows show on another,
// each native row under the rowid of its record (the record address). Every
// query of the table gives the same rows on both connections, in the same
// order where it has an ORDER BY.
#include "orv/field/calendar.h"
#include "orv/format/header_page.h"
#include "orv/sql/orv_vtab_varpart.h"

#include "support/definition_builder.h"
#include "support/orv_table_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace {

using orvtest::Key;
using orvtest::Seg;

// Goes on both segments of a composite key that allows duplicates, as in the GRP, SUB key of
// items. Keys whose segments carry 0 are unique.
constexpr std::uint16_t kDup = orv::kSegDuplicates;

// A value as a native row holds it.
struct Null {};
using Value = std::variant<Null, long long, double, std::string>;

// The two halves are worked out side by side from the same inputs: the stored bytes go to the
// record file, the shown values to the native table. A wrong reading of the bytes then appears as
// a difference between the connections.
struct Row {
    std::string record;       // the bytes stored
    std::vector<Value> shown; // what the columns show
};

// specs, nativeTypes and the shown values of each row run in parallel: index i means the same
// column in all three. A column added to one must be added to the others at the same place.
struct TableData {
    std::string name;
    std::string file;
    // The length given in the "orv" declaration. For notes it is 60, the fixed 12 bytes plus the
    // 48 of the decoded variable part, while the file definition states 12.
    int recordLength = 0;
    std::vector<std::string> specs;         // "orv" column declarations
    // SetUp takes the text before the first blank as the column name, so each entry needs a name,
    // a blank and a type.
    std::vector<std::string> nativeTypes;   // the same columns for SQLite
    std::vector<std::string> nativeIndexes; // column lists, one index each
    // Key segments count positions from 1, while OFFSET in the specs counts from 0: GRP at OFFSET
    // 6 is Seg{7, 2}.
    orv::FileDefinition definition;
    std::vector<Row> rows;
};

// Pads with blanks on the right. A longer text is cut to the width, so callers keep their texts
// within it.
std::string Padded(const std::string& text, std::size_t width) {
    std::string out = text;
    out.resize(width, ' ');
    return out;
}

// The width is a minimum: a value with more digits comes out longer and would shift all fields
// after it in the record. Callers pick values that fit.
std::string Digits(long long value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, value);
    return buffer;
}

// A signed zoned number: the sign punched into the last digit when negative.
std::string Signed(long long value, int width) {
    // The digits are those of the magnitude, so no minus sign takes up a place in the field.
    std::string digits = Digits(value < 0 ? -value : value, width);
    if (value < 0) {
        char& last = digits.back();
        // Adding 25 turns '1' to '9' into 'J' to 'R', and 0 has its own character. In five digits
        // -123 becomes "0012L" and -120 becomes "0012}".
        last = last == '0' ? '}' : static_cast<char>(last + 25);
    }
    return digits;
}

// The conversion to unsigned keeps the two's complement bits, so negative values need no case of
// their own. The highest byte is written first: -2 in two bytes is FF FE.
std::string BigEndian(long long value, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    const auto u = static_cast<unsigned long long>(value);
    for (int i = 0; i < bytes; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>(u >> (8 * (bytes - 1 - i)));
    return out;
}

// Numbers as digits, each part of the given width, with the separators
// between them ("" for none).
std::string Joined(std::initializer_list<std::pair<int, int>> parts, const char* separators) {
    // Unless it is empty, separators needs a character for each gap between parts. {2030, 4}, {1,
    // 2}, {5, 2} with "--" gives "2030-01-05", and with "" gives "20300105".
    std::string out;
    std::size_t i = 0;
    for (const auto& [value, width] : parts) {
        if (i > 0 && separators[0] != '\0')
            out += separators[i - 1];
        out += Digits(value, width);
        ++i;
    }
    return out;
}

// Minutes since 1980 in four base-95 digits.
std::string TimeStamp(int y, int m, int d, int h, int mi) {
    // Subtracting 29220 makes the day count start in 1980, so earlier dates would go negative and
    // have no digits. Four base-95 digits hold 95^4 = 81,450,625 minutes, about 154 years, which
    // leaves room for the years up to 2100 used here.
    long long minutes = ((orv::DateToDays(y, m, d) - 29220) * 24 + h) * 60 + mi;
    std::string out(4, ' ');
    // Digits come out lowest first, so the loop fills from the right. Each is a character from the
    // blank to '~', and with the highest digit in front the bytes sort in time order, as the key
    // on TS needs.
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(' ' + minutes % 95);
        minutes /= 95;
    }
    return out;
}

// Goes through decimal text, so the result is the double that the written number converts to,
// without the rounding of a division or a sum. 1234 units with 2 decimals become "12.34".
double Decimal(long long units, int decimals) {
    char buffer[48];
    // Just two scales exist: 2 decimals divide by 100, and any other count divides by 10, so
    // callers pass 2 or 1.
    const long long scale = decimals == 2 ? 100 : 10;
    const long long magnitude = units < 0 ? -units : units;
    // The sign is written by itself because the whole part can be 0: -5 units with 1 decimal must
    // give "-0.5", and a whole part of -0 would lose the sign.
    std::snprintf(buffer, sizeof buffer, "%s%lld.%0*lld", units < 0 ? "-" : "", magnitude / scale,
                  decimals, magnitude % scale);
    return std::strtod(buffer, nullptr);
}

// A column without OFFSET follows the one before it. PFX therefore lands on 70, right after STAT,
// and CODE goes back to 70 to share its bytes, as YR goes back to 29 to share those of D.
const char* const kItemSpecs[] = {
    "ID CHAR(6)",
    "GRP CHAR(2) OFFSET 6 DENSITY 8",
    "SUB INT(3) UNSIGNED DENSITY 40",
    "AMT DECIMAL(7,2) UNSIGNED",
    "BAL DECIMAL(5,1)",
    "QTY SMALLINT",
    "CNT INT",
    "D DATE",
    "TM TIME",
    "DT DATETIME(14)",
    "TS TIMESTAMP",
    "DAYS DATE_TO_DAYS",
    "KIND CHAR(1) CHECK (KIND IN ('A','B','C')) DEFAULT 'A'",
    "STAT CHAR(2) DEFAULT 'OK'",
    "PFX CHAR(2)",
    "CODE CHAR(4) DEFAULT 'ZZ99' OFFSET 70",
    "YR INT(4) UNSIGNED OFFSET 29",
};
// Same columns in the same order as kItemSpecs. SQLite gives DATE, TIME, DATETIME(14) and
// TIMESTAMP numeric affinity, but texts with '-' or ':' in them are not numbers and so stay text.
const char* const kItemNativeTypes[] = {
    "ID CHAR(6)",   "GRP CHAR(2)",       "SUB INT(3)",   "AMT REAL",     "BAL REAL",
    "QTY SMALLINT", "CNT INT",           "D DATE",       "TM TIME",      "DT DATETIME(14)",
    "TS TIMESTAMP", "DAYS DATE_TO_DAYS", "KIND CHAR(1)", "STAT CHAR(2)", "PFX CHAR(2)",
    "CODE CHAR(4)", "YR INT(4)",
};
constexpr int kItemLength = 74;

// Records of 74 bytes: ID 0-5, GRP 6-7, SUB 8-10, AMT 11-17, BAL 18-22,
// QTY 23-24, CNT 25-28, D 29-36 (YR its first four), TM 37-40, DT 41-54,
// TS 55-58, DAYS 59-66, KIND 67, STAT 68-69, CODE 70-73 (PFX its first two).
std::vector<Row> ItemRows(int count) {
    // The seed is fixed, so two calls in one build give the same rows, which lets items and pack
    // hold equal data. Standard libraries may map the generator to other ranges of values, but
    // record and shown values come from the same picks, so the comparison still holds.
    std::mt19937 random(20240611);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const char* const groups[] = {"AA", "AB", "BA", "BB", "CA", "CC", "DZ", "ZZ"};
    std::vector<Row> rows;
    for (int n = 0; n < count; ++n) {
        Row row;
        // Ids must be distinct for the unique key. n * 7 % 1000 repeats only after 1000 rows, so
        // 300 rows are within the limit. Row 6 is I00042, and row 1 is I01007.
        std::string id = "I" + Digits(n * 7 % 1000 + 1000 * (n % 3), 5);
        // In 300 rows this gives J1, J8, J15, J22, J29 and J36, and J1 is a prefix of J15. They
        // are shorter than the field, so the record holds them padded.
        if (n % 50 == 7)
            id = "J" + std::to_string(n / 7); // shorter ids, some a prefix of others
        const std::string grp = groups[pick(0, 7)];
        const int sub = pick(0, 40);
        // Zero is forced every 23rd row so that queries for AMT = 0 find rows. The upper limit
        // fills the seven digits: 9999999 shows as 99999.99.
        const long long amt = n % 23 == 0 ? 0 : pick(0, 9999999);
        const int bal = pick(-9999, 9999);
        // Both ends of a 16-bit number occur: row 0 has 32767 and row 29 has -32768. The other
        // rows share eleven values, so the key on QTY has many duplicates.
        const int qty = n % 29 == 0 ? (n % 2 ? -32768 : 32767) : pick(-5, 5);
        const long long cnt = static_cast<long long>(pick(-2000000000, 2000000000));
        // Days stop at 28, which makes every combination of year, month and day a valid date.
        const int y = pick(1980, 2040), m = pick(1, 12), d = pick(1, 28);
        const int h = pick(0, 23), mi = pick(0, 59), s = pick(0, 59);
        // TS has a year of its own, up to 2100, and shares month, day, hour and minute with the
        // other columns.
        const int ty = pick(1980, 2100);
        // Z is outside the CHECK list and 0 is the zero digit. Rows with either show the DEFAULT
        // 'A', so a search for 'A' must find three different stored bytes.
        const char kind = "ABCZ0B"[pick(0, 5)];
        const std::string stat = n % 4 == 0 ? "00" : (n % 4 == 1 ? "NO" : "OK");
        // Elements of a braced list are evaluated from left to right, so the two picks are drawn
        // in a fixed order.
        std::string code = {static_cast<char>('P' + pick(0, 3)),
                            static_cast<char>('A' + pick(0, 3))};
        code += Digits(pick(0, 99), 2);
        // The picks for the code are drawn before it is replaced, so every row takes the same
        // number of picks in this place.
        if (n % 5 == 0)
            code = "0000";
        const std::string date = Joined({{y, 4}, {m, 2}, {d, 2}}, "");
        // The parts stand in byte order and their widths, 6+2+3+7+5+2+4+8+4+14+4+8+1+2+4, add up
        // to 74. The date is stored three times: as D, as the start of DT and as DAYS.
        row.record = Padded(id, 6) + grp + Digits(sub, 3) + Digits(amt, 7) + Signed(bal, 5) +
                     BigEndian(qty, 2) + BigEndian(cnt, 4) + date + Joined({{h, 2}, {mi, 2}}, "") +
                     date + Joined({{h, 2}, {mi, 2}, {s, 2}}, "") + TimeStamp(ty, m, d, h, mi) +
                     date + kind + stat + code;
        // A code of zeros shows its DEFAULT. PFX declares none but shares the bytes, so it is
        // expected to show the first two characters of that DEFAULT, "ZZ".
        const std::string shownCode = code == "0000" ? "ZZ99" : code;
        // One value for each column, in the order of kItemSpecs. The id goes in without its
        // padding, and DAYS goes in as a number although the record holds a date in digits.
        row.shown = {id,
                     grp,
                     static_cast<long long>(sub),
                     Decimal(amt, 2),
                     Decimal(bal, 1),
                     static_cast<long long>(qty),
                     cnt,
                     Joined({{y, 4}, {m, 2}, {d, 2}}, "--"),
                     Joined({{h, 2}, {mi, 2}}, ":"),
                     Joined({{y, 4}, {m, 2}, {d, 2}, {h, 2}, {mi, 2}, {s, 2}}, "-- ::"),
                     Joined({{ty, 4}, {m, 2}, {d, 2}, {h, 2}, {mi, 2}}, "-- :"),
                     static_cast<long long>(orv::DateToDays(y, m, d)),
                     std::string(1, kind == 'Z' || kind == '0' ? 'A' : kind),
                     stat == "00" ? std::string("OK") : stat,
                     shownCode.substr(0, 2),
                     shownCode,
                     static_cast<long long>(y)};
        rows.push_back(std::move(row));
    }
    return rows;
}

TableData Items(int count) {
    TableData t;
    t.name = "items";
    t.file = "ITEMS.DAT";
    t.recordLength = kItemLength;
    t.specs.assign(std::begin(kItemSpecs), std::end(kItemSpecs));
    t.nativeTypes.assign(std::begin(kItemNativeTypes), std::end(kItemNativeTypes));
    // The native indexes name the same columns as the keys of the definition below, in the same
    // order.
    t.nativeIndexes = {"ID", "GRP, SUB", "AMT", "BAL", "QTY", "YR", "STAT", "PFX", "TS", "DAYS"};
    // ID is the one unique key. The YR key covers the first four bytes of D, and the PFX key the
    // first two of CODE, so both are keys on part of a wider field.
    t.definition = orvtest::Definition(
        kItemLength, 1024, 0,
        {Key{Seg{1, 6, 0}}, Key{Seg{7, 2, kDup}, Seg{9, 3, kDup}}, Key{Seg{12, 7, kDup}},
         Key{Seg{19, 5, kDup}}, Key{Seg{24, 2, kDup}}, Key{Seg{30, 4, kDup}}, Key{Seg{69, 2, kDup}},
         Key{Seg{71, 2, kDup}}, Key{Seg{56, 4, kDup}}, Key{Seg{60, 8, kDup}}});
    t.rows = ItemRows(count);
    return t;
}

// The same records compressed, under a composite unique key (GRP, SUB, ID)
// and a key on the date and the id.
TableData Packed(int count) {
    // Takes rows, specs and record length from items. What changes is the name, the file and the
    // definition, so the same queries can be put to both forms of storage.
    TableData t = Items(count);
    t.name = "pack";
    t.file = "PACK.DAT";
    t.nativeIndexes = {"GRP, SUB, ID", "D, ID"};
    // The segments stand in key order, not in record order: ID comes last though it starts the
    // record. As ids are distinct, both keys stay unique without the duplicate flag.
    t.definition = orvtest::Definition(
        kItemLength, 1024, orv::format::kFileCompressed,
        {Key{Seg{7, 2, 0}, Seg{9, 3, 0}, Seg{1, 6, 0}}, Key{Seg{30, 8, 0}, Seg{1, 6, 0}}});
    return t;
}

// Records with a fixed part of 12 bytes (ID, GRP, N) and a variable part that
// holds TXT (30 bytes) and TAIL (18 bytes) in the run encoding; some encode
// fewer bytes, or nothing, and read as zero bytes beyond their end.
TableData Notes() {
    TableData t;
    t.name = "notes";
    t.file = "NOTES.DAT";
    t.recordLength = 60;
    t.specs = {"ID CHAR(6)", "GRP CHAR(2) COLLATE NOCASE", "N INT(4) UNSIGNED", "TXT CHAR(30)",
               "TAIL CHAR(18)"};
    t.nativeTypes = {"ID CHAR(6)", "GRP CHAR(2) COLLATE NOCASE", "N INT(4)", "TXT CHAR(30)",
                     "TAIL CHAR(18)"};
    t.nativeIndexes = {"ID", "GRP"};
    t.definition = orvtest::Definition(12, 1024, orv::format::kFileVariable,
                                       {Key{Seg{1, 6, 0}}, Key{Seg{7, 2, kDup}}});
    std::mt19937 random(7);
    const char* const groups[] = {"aa", "AA", "Ab", "bb"};
    for (int n = 0; n < 120; ++n) {
        Row row;
        // 37 and 1000 have no common factor, so the 120 ids are distinct, as the unique key
        // requires. Row 1 is N00037.
        const std::string id = "N" + Digits(n * 37 % 1000, 5);
        // Under NOCASE "aa" and "AA" are equal, so a search for 'aa' must return the rows of both
        // spellings, half of the table.
        const std::string grp = groups[n % 4];
        const int number = static_cast<int>(random() % 10000);
        std::string image;
        // Apart from the short text, each image is 48 bytes long: 30 for TXT and 18 for TAIL.
        switch (n % 6) {
        case 0:
            image = Padded("text " + std::to_string(n), 30) + Padded("tail", 18);
            break;
        case 1: // long runs, the escape byte, and runs of it
            // The pieces add up to 30 bytes, 20 + 3 + 2 + 5, so TXT ends with the escape bytes,
            // and the blanks after them form a TAIL that shows as empty text.
            image = std::string(20, 'x') + "\x10\x10\x10" + "yy" + std::string(5, '\x10') +
                    std::string(18, ' ');
            break;
        case 2: // every byte value in turn
            // Consecutive rows of this kind start at different bytes, row 2 at 96 and row 8 at
            // 128, so that together they pass through zero bytes and bytes above 0x7F.
            for (int i = 0; i < 48; ++i)
                image.push_back(static_cast<char>((n * 48 + i) % 256));
            break;
        case 3: // only part of the variable bytes is stored
            // TXT then shows as these 5 characters and 25 zero bytes, and TAIL as 18 zero bytes.
            image = "short";
            break;
        default:
            // Row 34 gives four times 'i' and then blanks. Multiples of 30 go to the first case,
            // so the text here has at least one letter.
            image = Padded(std::string(static_cast<std::size_t>(n % 30), 'a' + n % 26), 48);
            break;
        }
        std::vector<std::uint8_t> encoded;
        orv::EncodeVariablePart(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(),
                                encoded);
        // Holds for rows 5, 22, 39 and so on. Their variable bytes start with 0x02 followed by
        // plain text, which must not reach the columns: both show zero bytes.
        const bool marked = n % 17 != 5; // without the marker the part is empty
        row.record = id + grp + Digits(number, 4) +
                     (marked ? std::string(encoded.begin(), encoded.end()) : "\x02whatever");
        // Shown values come from the image before encoding, filled up to 48 with zero bytes for
        // what the record does not store.
        std::string shown = marked ? image : std::string();
        shown.resize(48, '\0');
        // Removes blanks at the end and stops at the first other byte. Zero bytes therefore stay
        // part of the value, which is why a short record shows them.
        const auto trimmed = [](std::string text) {
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            return text;
        };
        row.shown = {id, grp, static_cast<long long>(number), trimmed(shown.substr(0, 30)),
                     trimmed(shown.substr(30))};
        t.rows.push_back(std::move(row));
    }
    return t;
}

// Texts around the blank padding: bytes below the blank, zero bytes, texts
// that are prefixes of others, and the highest bytes.
TableData Edges() {
    TableData t;
    t.name = "edge";
    t.file = "EDGE.DAT";
    t.recordLength = 6;
    t.specs = {"ID CHAR(4)", "V INT(2) UNSIGNED"};
    t.nativeTypes = {"ID CHAR(4)", "V INT(2)"};
    t.nativeIndexes = {"ID"};
    t.definition = orvtest::Definition(6, 512, 0, {Key{Seg{1, 4, 0}}});
    // Texts with a zero byte need their length stated, since a plain literal would end at that
    // byte. All ids must differ once padded to 4: "ab" is stored with two blanks, "ab\x01" with
    // 0x01 and one blank. In bytes the second sorts lower, though as unpadded text "ab" comes
    // first.
    const std::string ids[] = {"ab",
                               std::string("ab\x01", 3),
                               std::string("ab\x01x", 4),
                               "ab\x1f",
                               "a",
                               "abc",
                               std::string(4, '\0'),
                               "",
                               "zz",
                               "\xff\xff\xff\xff",
                               "a b",
                               std::string("ab\0", 3),
                               "!",
                               "42",
                               "042",
                               " 42",
                               "42.0"};
    int v = 0;
    for (const std::string& id : ids) {
        Row row;
        // The number is the place of the id in the list, 0 to 16, so that it fits two digits and
        // tells apart rows whose ids look alike.
        row.record = Padded(id, 4) + Digits(v, 2);
        row.shown = {id, static_cast<long long>(v)};
        ++v;
        t.rows.push_back(std::move(row));
    }
    return t;
}

// One value of a result row, written with its type.
std::string Render(sqlite3_stmt* statement, int i) {
    // The letter in front keeps types apart: the integer 7 is i7, the real 7.0 is r7 and the text
    // 7 is t'7'. A column that gives the right value in the wrong type therefore fails the
    // comparison.
    char buffer[64];
    switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
        std::snprintf(buffer, sizeof buffer, "i%lld",
                      static_cast<long long>(sqlite3_column_int64(statement, i)));
        return buffer;
    case SQLITE_FLOAT:
        // 17 significant digits are enough to tell any two different doubles apart, so no
        // difference is lost in rounding.
        std::snprintf(buffer, sizeof buffer, "r%.17g", sqlite3_column_double(statement, i));
        return buffer;
    case SQLITE_NULL:
        return "null";
    default: {
        // Reading as a blob with a byte count keeps embedded zero bytes. The pointer may be null
        // for an empty value, in which case the count is 0 and the loop does not run.
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(statement, i));
        const int n = sqlite3_column_bytes(statement, i);
        std::string out = sqlite3_column_type(statement, i) == SQLITE_TEXT ? "t'" : "b'";
        for (int k = 0; k < n; ++k) {
            // The backslash is escaped too, so that a written \01 stands for the byte 0x01 and not
            // for three characters of the value.
            if (p[k] >= 0x20 && p[k] < 0x7F && p[k] != '\\') {
                out += static_cast<char>(p[k]);
            } else {
                std::snprintf(buffer, sizeof buffer, "\\%02x", p[k]);
                out += buffer;
            }
        }
        return out + "'";
    }
    }
}

// Rows read before an error stay in the list, so the error has to be checked first.
struct Result {
    std::string error; // empty when the query ran to its end
    std::vector<std::vector<std::string>> rows;
};

Result Query(sqlite3* db, const std::string& sql) {
    Result result;
    sqlite3_stmt* statement = nullptr;
    // When preparing fails, SQLite leaves the statement null, so there is nothing to finalize on
    // this path.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        result.error = sqlite3_errmsg(db);
        return result;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i)
            row.push_back(Render(statement, i));
        result.rows.push_back(std::move(row));
    }
    // The loop ends on any code but SQLITE_ROW, and just SQLITE_DONE means that the rows are
    // complete. The message is taken before the statement is finalized.
    if (rc != SQLITE_DONE)
        result.error = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    return result;
}

// Shortens long results for failure messages: by default 12 rows, then the total count.
std::string Show(const std::vector<std::vector<std::string>>& rows, std::size_t limit = 12) {
    std::string out;
    for (std::size_t r = 0; r < rows.size() && r < limit; ++r) {
        for (const std::string& v : rows[r])
            out += v + " ";
        out += "\n";
    }
    if (rows.size() > limit)
        out += "... " + std::to_string(rows.size()) + " rows\n";
    return out;
}

// ASSERT_EQ returns from this function alone, so the caller goes on after a failed statement, with
// the failure recorded.
void Exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

// Parameters count from 1. Text is bound with its size, which keeps zero bytes inside it, and
// SQLITE_TRANSIENT makes SQLite take a copy. A Null ends in the last branch.
void Bind(sqlite3_stmt* statement, int index, const Value& value) {
    if (const auto* i = std::get_if<long long>(&value))
        sqlite3_bind_int64(statement, index, *i);
    else if (const auto* d = std::get_if<double>(&value))
        sqlite3_bind_double(statement, index, *d);
    else if (const auto* s = std::get_if<std::string>(&value))
        sqlite3_bind_text(statement, index, s->data(), static_cast<int>(s->size()),
                          SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(statement, index);
}

// Codes that the queries join with, the same table on both connections.
void MakeCodes(sqlite3* db) {
    // The rows cover hits and misses: 'BB' and 'CC' have numbers within SUB's range of 0 to 40,
    // while 42 and 1000 lie outside it. 42 does occur as an id in edge. The NULL row must match
    // nothing, yet a LEFT JOIN has to keep it.
    Exec(db, "CREATE TABLE codes (GRP CHAR(2), LABEL TEXT, NUM INTEGER, DAY TEXT)");
    Exec(db, "INSERT INTO codes VALUES ('AA', 'first', 42, '2001-02-03'), ('BB', 'second', 7, "
             "'2030-12-31'), (NULL, 'none', NULL, NULL), ('zz', 'absent', 1000, '1999-01-01'), "
             "('CC', 'third', 15, '2020-06-15')");
}

// Holds both connections and the tables they share. SetUp fills them, and ExpectSame puts one
// query to each and compares the answers.
class OrvVtabOracle : public ::testing::Test {
protected:
    void SetUp() override {
        // The rows stay in memory because they serve twice, for the record file and for the native
        // inserts.
        tables_ = {Items(300), Packed(300), Notes(), Edges()};
        ASSERT_EQ(sqlite3_open(dir_.file("native.db").c_str(), &native_), SQLITE_OK);
        // The native database lasts for one test, so waiting for its writes to reach the disk
        // would bring nothing.
        Exec(native_, "PRAGMA synchronous = OFF");
        orv_ = std::make_unique<orvtest::OrvTableConnection>(dir_.file("orv.db"));
        for (const TableData& t : tables_) {
            std::vector<std::string> records;
            for (const Row& row : t.rows)
                records.push_back(row.record);
            std::vector<std::uint32_t> addresses;
            // The addresses come back in the order of the records and become the native rowids
            // below, so the size is checked before they are used by index.
            ASSERT_EQ(orvtest::MakeRecordFile(dir_.file(t.file), t.definition, records, &addresses),
                      0u)
                << t.name;
            ASSERT_EQ(addresses.size(), t.rows.size());

            // For edge this builds CREATE VIRTUAL TABLE edge USING orv(EDGE.DAT, 6, ID CHAR(4), V
            // INT(2) UNSIGNED). The file must exist by then and is named without its directory; it
            // lies in dir_, as orv.db does.
            std::string declaration = "CREATE VIRTUAL TABLE " + t.name + " USING orv(" + t.file +
                                      ", " + std::to_string(t.recordLength);
            for (const std::string& spec : t.specs)
                declaration += ", " + spec;
            std::string error;
            ASSERT_EQ(orv_->Exec(declaration + ")", &error), SQLITE_OK) << error;

            std::string create = "CREATE TABLE " + t.name + " (";
            std::string insert = "INSERT INTO " + t.name + " (rowid";
            std::string values = "VALUES (?";
            // Builds three texts in step, so that columns and parameters match. For edge the
            // insert becomes INSERT INTO edge (rowid, ID, V) VALUES (?, ?, ?).
            for (std::size_t i = 0; i < t.nativeTypes.size(); ++i) {
                create += (i > 0 ? ", " : "") + t.nativeTypes[i];
                insert += ", " + t.nativeTypes[i].substr(0, t.nativeTypes[i].find(' '));
                values += ", ?";
            }
            Exec(native_, create + ")");
            int indexNumber = 0;
            // The running number gives each index a name of its own, such as items_0 for ID and
            // items_1 for GRP, SUB.
            for (const std::string& columns : t.nativeIndexes)
                Exec(native_, "CREATE INDEX " + t.name + "_" + std::to_string(indexNumber++) +
                                  " ON " + t.name + " (" + columns + ")");
            sqlite3_stmt* statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(native_, (insert + ") " + values + ")").c_str(), -1,
                                         &statement, nullptr),
                      SQLITE_OK);
            for (std::size_t r = 0; r < t.rows.size(); ++r) {
                sqlite3_bind_int64(statement, 1, addresses[r]);
                // Parameter 1 is the rowid, so column i goes to parameter i + 2.
                for (std::size_t i = 0; i < t.rows[r].shown.size(); ++i)
                    Bind(statement, static_cast<int>(i) + 2, t.rows[r].shown[i]);
                ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(native_);
                // A finished statement has to be reset before new values can be bound. Old
                // bindings remain, but each row binds every parameter again.
                sqlite3_reset(statement);
            }
            sqlite3_finalize(statement);
        }
        MakeCodes(native_);
        MakeCodes(orv_->Db());
        // Runs once all native tables have their rows, so the statistics describe the full data.
        // They affect the plan SQLite picks, not the rows a query returns.
        Exec(native_, "ANALYZE");
    }
    // Also runs when an assertion stopped SetUp halfway. Both pointers may then be null, which
    // reset and sqlite3_close accept.
    void TearDown() override {
        orv_.reset();
        sqlite3_close(native_);
    }

    // Runs `sql` on both connections: the same rows, and where `ordered`
    // leading columns form the ORDER BY, those columns in the same order.
    void ExpectSame(const std::string& sql, std::size_t ordered) {
        SCOPED_TRACE(sql);
        const Result expected = Query(native_, sql);
        // An error here means that the query itself is wrong, so nothing can be said about the
        // "orv" table. The assertion leaves this function, and the next query still runs.
        ASSERT_EQ(expected.error, "") << "the native query fails";
        const Result got = Query(orv_->Db(), sql);
        ASSERT_EQ(got.error, "");
        // Rows that tie in the ORDER BY may come in any order, so just the leading columns are
        // compared in sequence. The query must return at least `ordered` columns.
        if (ordered > 0) {
            const auto keys = [&](const Result& r) {
                std::vector<std::vector<std::string>> out;
                for (const auto& row : r.rows)
                    out.emplace_back(row.begin(), row.begin() + static_cast<long>(ordered));
                return out;
            };
            EXPECT_EQ(keys(got), keys(expected)) << "order differs\nexpected:\n"
                                                 << Show(expected.rows) << "got:\n"
                                                 << Show(got.rows);
        }
        // Sorted copies compare the complete rows whatever their order, and a row returned twice
        // or left out still makes a difference.
        auto sortedExpected = expected.rows;
        auto sortedGot = got.rows;
        std::sort(sortedExpected.begin(), sortedExpected.end());
        std::sort(sortedGot.begin(), sortedGot.end());
        EXPECT_EQ(sortedGot, sortedExpected) << "expected:\n"
                                             << Show(sortedExpected) << "got:\n"
                                             << Show(sortedGot);
    }

    // Declared first and so destroyed last, after the connection that uses files in it.
    orvtest::TempDir dir_;
    std::vector<TableData> tables_;
    sqlite3* native_ = nullptr;
    std::unique_ptr<orvtest::OrvTableConnection> orv_;
};

struct Case {
    const char* sql;
    // 0 for a query without ORDER BY. It can exceed the ORDER BY terms when another column is
    // fixed: with GRP = 'CC' and ORDER BY SUB, both GRP and SUB are decided, so it is 2.
    std::size_t ordered; // leading columns that the ORDER BY decides
};

// Results must be settled by the query alone: the LIMIT 7 is allowed because it orders by the
// unique ID, while a LIMIT over ties could pick different rows. Many constants are chosen against
// the generated data: 'I00042' is row 6, 'J8' is row 57, 'N00037' is row 1 of notes. ID = 1007
// compares as the text '1007' and so does not match 'I01007'.
const Case kCases[] = {
    // Whole tables, in storage order and along keys.
    {"SELECT rowid, * FROM items", 0},
    {"SELECT rowid, * FROM pack", 0},
    {"SELECT rowid, * FROM notes", 0},
    {"SELECT rowid, * FROM edge", 0},
    {"SELECT count(*), sum(SUB), min(ID), max(ID) FROM items", 0},
    {"SELECT ID, rowid FROM items ORDER BY ID", 1},
    {"SELECT ID, rowid FROM items ORDER BY ID DESC", 1},
    {"SELECT ID FROM items ORDER BY ID DESC LIMIT 7", 1},
    // Equalities on a unique key, a missing value, NULL, other types.
    {"SELECT * FROM items WHERE ID = 'I00042'", 0},
    {"SELECT * FROM items WHERE ID = 'J8'", 0},
    {"SELECT * FROM items WHERE ID = 'I99999'", 0},
    {"SELECT * FROM items WHERE ID = NULL", 0},
    {"SELECT * FROM items WHERE ID IN ('I00042', 'J1', 'I01049', 'nope')", 0},
    {"SELECT ID FROM items WHERE ID = 1007", 0},
    {"SELECT ID FROM edge WHERE ID = 'ab'", 0},
    {"SELECT ID FROM edge WHERE ID = CAST(x'616201' AS TEXT)", 0},
    {"SELECT ID FROM edge WHERE ID = CAST(x'00000000' AS TEXT)", 0},
    {"SELECT ID FROM edge WHERE ID = ''", 0},
    {"SELECT ID FROM edge WHERE ID = x'6162'", 0},
    // Ranges, BETWEEN and both directions.
    {"SELECT ID FROM items WHERE ID > 'I01000' ORDER BY ID", 1},
    {"SELECT ID FROM items WHERE ID >= 'I01000' AND ID < 'I01100' ORDER BY ID DESC", 1},
    {"SELECT ID FROM items WHERE ID BETWEEN 'I00100' AND 'J' ORDER BY ID", 1},
    {"SELECT ID FROM items WHERE ID <= 'I00300'", 0},
    {"SELECT ID FROM items WHERE ID > 'J' AND ID < 'J5'", 0},
    {"SELECT ID FROM items WHERE ID > 'J5' ORDER BY ID DESC", 1},
    {"SELECT ID, AMT FROM items WHERE AMT BETWEEN 1000 AND 20000.5 ORDER BY AMT", 1},
    {"SELECT ID, AMT FROM items WHERE AMT > 99000 ORDER BY AMT DESC", 1},
    {"SELECT ID, AMT FROM items WHERE AMT = 0", 0},
    {"SELECT ID, TS FROM items WHERE TS >= '2050-01-01 00:00' AND TS < '2060-06-01 12:00' "
     "ORDER BY TS",
     1},
    {"SELECT ID, DAYS FROM items WHERE DAYS BETWEEN 40000 AND 45000 ORDER BY DAYS DESC", 1},
    {"SELECT ID, YR FROM items WHERE YR > 2030 ORDER BY YR", 1},
    // Composite keys: leading part, both parts, the second part alone.
    {"SELECT ID, GRP, SUB FROM items WHERE GRP = 'BA'", 0},
    {"SELECT ID, GRP, SUB FROM items WHERE GRP = 'BA' AND SUB = 7", 0},
    {"SELECT ID, GRP, SUB FROM items WHERE GRP = 'BA' AND SUB > 30", 0},
    {"SELECT ID, GRP, SUB FROM items WHERE SUB = 7", 0},
    {"SELECT GRP, SUB, ID FROM items WHERE SUB BETWEEN 10 AND 12 ORDER BY GRP, SUB", 2},
    {"SELECT GRP, SUB, ID FROM items WHERE GRP > 'B' AND SUB < 3", 0},
    {"SELECT GRP, SUB, ID FROM items ORDER BY GRP DESC, SUB DESC", 2},
    {"SELECT GRP, SUB, ID FROM items WHERE GRP = 'CC' ORDER BY SUB", 2},
    {"SELECT GRP, SUB, ID FROM items WHERE SUB BETWEEN 10 AND 12 ORDER BY GRP DESC, SUB DESC", 2},
    {"SELECT GRP, SUB, ID FROM items WHERE GRP < 'CA' AND SUB > 35 ORDER BY GRP DESC, SUB DESC", 2},
    {"SELECT GRP, SUB, ID FROM pack WHERE GRP = 'AB' AND SUB = 3", 0},
    {"SELECT GRP, SUB, ID FROM pack WHERE SUB = 3", 0},
    {"SELECT GRP, SUB, ID FROM pack WHERE SUB >= 38 AND ID > 'I01500'", 0},
    {"SELECT GRP, SUB, ID FROM pack WHERE GRP BETWEEN 'AB' AND 'CA' AND SUB BETWEEN 5 AND 6 "
     "AND ID < 'I02000'",
     0},
    {"SELECT GRP, SUB, ID FROM pack ORDER BY GRP, SUB, ID", 3},
    {"SELECT GRP, SUB, ID FROM pack WHERE GRP BETWEEN 'AB' AND 'CA' AND SUB BETWEEN 5 AND 6 "
     "AND ID > 'I01000' ORDER BY GRP DESC, SUB DESC, ID DESC",
     3},
    {"SELECT GRP, SUB, ID FROM pack WHERE SUB = 20 ORDER BY GRP DESC, SUB DESC, ID DESC", 3},
    {"SELECT GRP, SUB, ID FROM pack WHERE GRP = 'DZ' ORDER BY GRP DESC, SUB DESC, ID DESC", 3},
    {"SELECT D, ID FROM pack WHERE D >= '2030-01-01' ORDER BY D, ID", 2},
    {"SELECT D, ID FROM pack WHERE D = '2030-01-01'", 0},
    {"SELECT D, ID FROM pack WHERE ID = 'I01007'", 0},
    // Joins with a native table, with itself, and the rowid of each side.
    {"SELECT c.LABEL, i.ID FROM codes c JOIN items i ON i.GRP = c.GRP", 0},
    {"SELECT c.LABEL, i.ID FROM codes c JOIN items i ON i.GRP = c.GRP AND i.SUB = c.NUM", 0},
    {"SELECT c.LABEL, i.ID FROM codes c JOIN items i ON i.D < c.DAY AND i.GRP = c.GRP", 0},
    {"SELECT c.LABEL, i.ID FROM codes c LEFT JOIN items i ON i.SUB = c.NUM", 0},
    {"SELECT a.rowid, b.rowid, a.ID, b.ID FROM items a JOIN items b ON a.GRP = b.GRP AND "
     "a.SUB = b.SUB AND a.ID < b.ID",
     0},
    {"SELECT a.rowid, b.rowid FROM items a JOIN pack b ON a.ID = b.ID WHERE a.GRP = 'AA'", 0},
    {"SELECT a.ID, b.ID FROM items a, items b WHERE b.ID = a.ID AND a.rowid <> b.rowid", 0},
    {"SELECT n.ID, i.ID FROM notes n JOIN items i ON i.SUB = n.N % 41 WHERE n.GRP = 'aa'", 0},
    // Planning rules that keep the result right: the rowid is SQLite's.
    {"SELECT ID FROM items WHERE rowid = (SELECT rowid FROM items WHERE ID = 'I00049')", 0},
    {"SELECT ID FROM items WHERE rowid > (SELECT max(rowid) FROM items) - 300 ORDER BY rowid", 1},
    // Columns whose shown value a DEFAULT decides.
    {"SELECT ID, STAT FROM items WHERE STAT = 'OK'", 0},
    {"SELECT ID, STAT FROM items WHERE STAT > 'NO' ORDER BY STAT", 1},
    {"SELECT ID, PFX, CODE FROM items WHERE PFX = 'ZZ'", 0},
    {"SELECT PFX, ID FROM items WHERE PFX >= 'Q' ORDER BY PFX", 1},
    {"SELECT KIND, count(*) FROM items GROUP BY KIND", 0},
    {"SELECT ID, KIND FROM items WHERE KIND = 'A'", 0},
    // Binary and signed numbers: equality through the key, no ranges, no order.
    {"SELECT ID, QTY FROM items WHERE QTY = -2", 0},
    {"SELECT ID, QTY FROM items WHERE QTY = '-2'", 0},
    {"SELECT ID, QTY FROM items WHERE QTY > 0", 0},
    {"SELECT QTY, ID FROM items WHERE QTY < 5 ORDER BY QTY", 1},
    {"SELECT QTY, ID FROM items ORDER BY QTY DESC", 1},
    {"SELECT ID, QTY FROM items WHERE QTY = 70000", 0},
    {"SELECT ID, BAL FROM items WHERE BAL = (SELECT BAL FROM items WHERE ID = 'I00056')", 0},
    {"SELECT ID, BAL FROM items WHERE BAL > 0", 0},
    {"SELECT BAL, ID FROM items WHERE BAL < -900 ORDER BY BAL", 1},
    // Collations other than BINARY.
    {"SELECT ID FROM items WHERE ID = 'i00042' COLLATE NOCASE", 0},
    {"SELECT ID FROM items WHERE ID > 'i01' COLLATE NOCASE AND ID < 'I011'", 0},
    {"SELECT ID, GRP FROM notes WHERE GRP = 'aa'", 0},
    {"SELECT GRP, ID FROM notes WHERE GRP > 'AA' ORDER BY GRP", 1},
    {"SELECT GRP, ID FROM notes ORDER BY GRP, ID", 2},
    // Values that no stored bytes show: trailing blanks, fractions in whole
    // numbers, other forms of dates, values beyond the field.
    {"SELECT ID FROM items WHERE ID = 'I00042 '", 0},
    {"SELECT ID FROM items WHERE ID > 'I01000 ' AND ID <= 'I01010'", 0},
    {"SELECT ID, SUB FROM items WHERE SUB = 2.5", 0},
    {"SELECT ID, SUB FROM items WHERE SUB > 38.5", 0},
    {"SELECT ID, SUB FROM items WHERE SUB = '7'", 0},
    {"SELECT ID, SUB FROM items WHERE SUB = ' 7 '", 0},
    {"SELECT ID, SUB FROM items WHERE SUB >= 'abc'", 0},
    {"SELECT ID, SUB FROM items WHERE SUB = 1000", 0},
    {"SELECT ID, SUB FROM items WHERE SUB < 1000 AND GRP = 'AA'", 0},
    {"SELECT ID, AMT FROM items WHERE AMT = 123.456", 0},
    {"SELECT ID, AMT FROM items WHERE AMT < 0.001", 0},
    {"SELECT ID, AMT FROM items WHERE AMT = -0.0", 0},
    {"SELECT ID, YR FROM items WHERE YR = 2024.0", 0},
    {"SELECT ID, YR FROM items WHERE YR = '2024.0'", 0},
    {"SELECT D, ID FROM pack WHERE D = '2030x01x01'", 0},
    {"SELECT D, ID FROM pack WHERE D > '2030-13-01'", 0},
    {"SELECT D, ID FROM pack WHERE D = 20300101", 0},
    {"SELECT ID, TS FROM items WHERE TS > '1970-01-01 00:00'", 0},
    {"SELECT ID, DAYS FROM items WHERE DAYS > -5 AND DAYS < 30000", 0},
    // Bounds at the ends of the bytes: no carry or borrow past them.
    {"SELECT ID, SUB FROM items WHERE SUB > 999", 0},
    {"SELECT ID, SUB FROM items WHERE SUB < 0", 0},
    {"SELECT ID, SUB FROM items WHERE GRP = 'AA' AND SUB < 1", 0},
    {"SELECT ID FROM edge WHERE ID > CAST(x'ffffffff' AS TEXT)", 0},
    {"SELECT ID FROM edge WHERE ID >= CAST(x'ffffffff' AS TEXT)", 0},
    // Texts that go on with bytes below the blank sort below their prefix.
    {"SELECT ID FROM edge WHERE ID > 'ab'", 0},
    {"SELECT ID FROM edge WHERE ID > 'ab' ORDER BY ID DESC", 1},
    {"SELECT ID FROM edge WHERE ID >= 'ab'", 0},
    {"SELECT ID FROM edge WHERE ID < CAST(x'616201' AS TEXT)", 0},
    {"SELECT ID FROM edge WHERE ID <= CAST(x'616201' AS TEXT)", 0},
    {"SELECT ID FROM edge WHERE ID BETWEEN 'a' AND CAST(x'61620178' AS TEXT)", 0},
    {"SELECT ID FROM edge WHERE ID < 'ab'", 0},
    {"SELECT ID FROM edge WHERE ID > ''", 0},
    {"SELECT ID FROM edge WHERE ID <= ''", 0},
    {"SELECT ID FROM edge WHERE ID < CAST(x'00' AS TEXT)", 0},
    {"SELECT ID FROM edge WHERE ID > 'a' AND ID < 'abc'", 0},
    {"SELECT ID FROM edge WHERE ID > x'00'", 0},
    {"SELECT ID FROM edge WHERE ID < 1", 0},
    // Numbers compared with texts: a constant takes the text's affinity, a
    // column of another affinity gives the text its own.
    {"SELECT ID FROM edge WHERE ID = 42", 0},
    {"SELECT ID FROM edge WHERE ID > 41 AND ID < 43", 0},
    {"SELECT e.ID, c.NUM FROM codes c JOIN edge e ON e.ID = c.NUM", 0},
    {"SELECT e.ID, c.NUM FROM codes c JOIN edge e ON e.ID > c.NUM", 0},
    {"SELECT e.ID, c.NUM FROM codes c JOIN edge e ON e.ID = +c.NUM", 0},
    // Records with a variable part.
    {"SELECT ID, TXT, TAIL FROM notes WHERE ID = 'N00037'", 0},
    {"SELECT ID, length(TXT), hex(TAIL) FROM notes WHERE ID BETWEEN 'N00100' AND 'N00500' "
     "ORDER BY ID DESC",
     1},
    {"SELECT ID FROM notes WHERE TXT LIKE 'xxxx%'", 0},
};

// All queries run in one test, so the files and tables are built once. The queries just read, so
// their order does not matter, and one that fails does not stop those after it.
TEST_F(OrvVtabOracle, EveryQueryGivesWhatSqliteGives) {
    for (const Case& c : kCases)
        ExpectSame(c.sql, c.ordered);
}

} // namespace
