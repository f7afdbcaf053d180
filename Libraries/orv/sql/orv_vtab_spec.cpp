#include "orv/sql/orv_vtab_spec.h"

#include "orv/sql/sql_parsed_field.h"
#include "orv/sql/sql_status.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace orv {
namespace {

constexpr char kUnsigned[] = " UNSIGNED";
constexpr char kCheck[] = " CHECK (";
constexpr char kIn[] = " IN (";
constexpr char kDefault[] = " DEFAULT ";
constexpr char kOffset[] = " OFFSET ";
constexpr char kSelectivity[] = " SELECTIVITY ";
constexpr char kDensity[] = " DENSITY ";

template <std::size_t N> constexpr std::size_t Length(const char (&)[N]) {
    return N - 1;
}

// " UNSIGNED" followed by a blank or by the end of the text.
const char* FindUnsigned(const char* text) {
    for (const char* p = std::strstr(text, kUnsigned); p != nullptr;
         p = std::strstr(p + 1, kUnsigned)) {
        const char after = p[Length(kUnsigned)];
        if (after == ' ' || after == '\0')
            return p;
    }
    return nullptr;
}

enum class ColumnType { Timestamp, Datetime, Days, Date, Time, Number, Text, Unknown };

struct TypeName {
    const char* name;
    ColumnType type;
};

// Tried in this order: longer names before the shorter ones they begin with.
constexpr TypeName kTypeNames[] = {
    {"TIMESTAMP", ColumnType::Timestamp}, {"DATETIME", ColumnType::Datetime},
    {"DATE_TO_DAYS", ColumnType::Days},   {"DATE", ColumnType::Date},
    {"TIME", ColumnType::Time},           {"DECIMAL", ColumnType::Number},
    {"SMALLINT", ColumnType::Number},     {"INT", ColumnType::Number},
    {"CHAR", ColumnType::Text},
};

ColumnType TypeOf(const char* type) {
    for (const TypeName& t : kTypeNames)
        if (std::strncmp(type, t.name, std::strlen(t.name)) == 0)
            return t.type;
    return ColumnType::Unknown;
}

// Width and decimals from the parentheses right after the type word, as in
// DECIMAL(9,2) or CHAR (30); 0 for what is not given. A later '(' (that of a
// CHECK, say) says nothing about the type.
struct Shape {
    std::int64_t width = 0;
    std::int64_t decimals = 0;
};

Shape ShapeOf(const char* type) {
    const char* p = type;
    while (*p != '\0' && *p != ' ' && *p != '(')
        ++p;
    while (*p == ' ')
        ++p;
    Shape shape;
    if (*p != '(')
        return shape;
    const char* open = p + 1;
    const char* close = std::strchr(open, ')');
    const char* end = close != nullptr ? close : open + std::strlen(open);
    shape.width = ParseLeadingInt64(open, end);
    if (const char* comma = std::find(open, end, ','); comma != end)
        shape.decimals = ParseLeadingInt64(comma + 1, end);
    return shape;
}

// The codec of a column type, or null when the type is unknown or its shape
// cannot be stored.
std::unique_ptr<OrvField> MakeCodec(const char* type, bool isUnsigned) {
    const Shape shape = ShapeOf(type);
    const std::int64_t w = shape.width;
    // A width beyond any record is refused with the column's bounds; the
    // codec only needs to hold it.
    const auto width = static_cast<std::uint32_t>(std::min<std::int64_t>(w, 0xFFFFFFFF));
    switch (TypeOf(type)) {
    case ColumnType::Timestamp:
        return std::make_unique<OrvTimestampField>();
    case ColumnType::Datetime:
        return std::make_unique<OrvDatetimeField>(w >= 1 ? width : 12);
    case ColumnType::Days:
        return std::make_unique<OrvDaysField>();
    case ColumnType::Date:
        return std::make_unique<OrvDateField>();
    case ColumnType::Time:
        return std::make_unique<OrvTimeField>(w >= 1 ? width : 4);
    case ColumnType::Number:
        if (w >= 1) {
            // Beyond the codec's digit positions every value would be refused.
            if (w > OrvNumField::kMaxWidth || shape.decimals < 0 || shape.decimals > w)
                return nullptr;
            return std::make_unique<OrvNumField>(width, static_cast<std::int32_t>(shape.decimals),
                                                 !isUnsigned);
        }
        if (type[0] == 'S')
            return std::make_unique<OrvComp0Field>();
        return std::make_unique<OrvComp4Field>();
    case ColumnType::Text:
        // A text without a width would cover no bytes at all.
        if (w < 1)
            return nullptr;
        return std::make_unique<OrvTextField>(width);
    case ColumnType::Unknown:
        break;
    }
    return nullptr;
}

// Whether the value order of a codec's values is the order of their bytes.
bool BytesOrdered(const OrvField& codec) {
    if (dynamic_cast<const OrvComp0Field*>(&codec) != nullptr ||
        dynamic_cast<const OrvComp4Field*>(&codec) != nullptr)
        return false;
    if (const auto* number = dynamic_cast<const OrvNumField*>(&codec))
        return !number->IsSigned();
    return true;
}

bool StartsWithNoCase(const char* text, const char* word) {
    for (; *word != '\0'; ++text, ++word)
        if (std::toupper(static_cast<unsigned char>(*text)) != *word)
            return false;
    return true;
}

// Whether the declared part names a collation other than BINARY.
bool Collated(const char* declared, std::size_t length) {
    const std::string text(declared, length);
    for (std::size_t i = 0; i + 9 <= text.size(); ++i) {
        if (text[i] != ' ' || !StartsWithNoCase(text.c_str() + i + 1, "COLLATE "))
            continue;
        const char* name = text.c_str() + i + 9;
        while (*name == ' ' || *name == '"' || *name == '\'' || *name == '`' || *name == '[')
            ++name;
        const bool binary = StartsWithNoCase(name, "BINARY") &&
                            !(std::isalnum(static_cast<unsigned char>(name[6])) || name[6] == '_');
        if (!binary)
            return true;
    }
    return false;
}

// Column constraints that may follow the type in a declaration.
constexpr const char* kConstraintWords[] = {"CONSTRAINT", "PRIMARY",   "NOT",     "NULL",
                                            "UNIQUE",     "CHECK",     "DEFAULT", "COLLATE",
                                            "REFERENCES", "GENERATED", "AS"};

bool WordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool InListRun(char c) {
    return c == ',' || c == ' ';
}

} // namespace

SqlAffinity AffinityOfDeclaredType(std::string_view type) {
    // The type's words run up to its parentheses or the first constraint.
    std::string words;
    for (std::size_t i = 0; i < type.size() && type[i] != '(';) {
        if (!WordChar(type[i])) {
            words += ' ';
            ++i;
            continue;
        }
        std::string word;
        for (; i < type.size() && WordChar(type[i]); ++i)
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(type[i])));
        if (std::find_if(std::begin(kConstraintWords), std::end(kConstraintWords),
                         [&](const char* w) { return word == w; }) != std::end(kConstraintWords))
            break;
        words += word;
    }
    const auto has = [&](const char* part) { return words.find(part) != std::string::npos; };
    if (has("INT"))
        return SqlAffinity::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT"))
        return SqlAffinity::Text;
    if (has("BLOB") || words.find_first_not_of(' ') == std::string::npos)
        return SqlAffinity::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB"))
        return SqlAffinity::Real;
    return SqlAffinity::Numeric;
}

std::size_t VtabSpecLength(const char* spec) {
    const char* end = FindUnsigned(spec);
    if (end == nullptr)
        end = std::strstr(spec, kCheck);
    if (end == nullptr)
        end = std::strstr(spec, kDefault);
    if (end == nullptr)
        end = std::strstr(spec, kOffset);
    return end != nullptr ? static_cast<std::size_t>(end - spec) : std::strlen(spec);
}

OrvVtabSpecReader::OrvVtabSpecReader(std::string tableName, int recordLength, double rowCount)
    : tableName_(std::move(tableName)), recordLength_(recordLength), rowCount_(rowCount) {}

bool OrvVtabSpecReader::Read(const char* spec) {
    if (error_.Failed())
        return false;
    OrvVtabColumn column;

    // The name, after any blanks and double quotes, runs to the next blank or
    // double quote; the type follows the first blank after the name's start.
    const char* p = spec;
    while (*p == ' ' || *p == '"')
        ++p;
    const char* nameStart = p;
    while (*p != '\0' && *p != ' ' && *p != '"')
        ++p;
    column.name.assign(nameStart, p);
    const char* blank = std::strchr(nameStart, ' ');
    const char* type = blank != nullptr ? blank + 1 : nullptr;
    if (type == nullptr) {
        error_.Set(SQLITE_ERROR, "%s: Unknown type for column %s", tableName_.c_str(),
                   column.name.c_str());
        return false;
    }
    const char* const typeEnd = type + std::strlen(type);

    const bool isUnsigned = FindUnsigned(type) != nullptr;
    const char* check = std::strstr(type, kCheck);
    const char* in = check != nullptr ? std::strstr(check, kIn) : nullptr;
    const char* defaultAt = std::strstr(type, kDefault);
    if (const char* offset = std::strstr(type, kOffset))
        runningOffset_ = ParseLeadingInt64(offset + Length(kOffset), typeEnd);

    column.codec = MakeCodec(type, isUnsigned);
    if (!column.codec) {
        error_.Set(SQLITE_ERROR, "%s: Unknown type for column %s", tableName_.c_str(),
                   column.name.c_str());
        return false;
    }
    const std::int64_t width = column.codec->Width();
    if (runningOffset_ < 0 || runningOffset_ > recordLength_ ||
        width > recordLength_ - runningOffset_) {
        error_.Set(SQLITE_ERROR,
                   "%s: Column %s lies outside the record (offset %lld, width %lld, record "
                   "length %d)",
                   tableName_.c_str(), column.name.c_str(), static_cast<long long>(runningOffset_),
                   static_cast<long long>(width), recordLength_);
        return false;
    }
    column.offset = static_cast<int>(runningOffset_);
    column.bytesOrdered = BytesOrdered(*column.codec);
    const char* declaredEnd = spec + VtabSpecLength(spec);
    column.collated = Collated(spec, static_cast<std::size_t>(declaredEnd - spec));
    column.affinity = AffinityOfDeclaredType(
        type < declaredEnd ? std::string_view(type, static_cast<std::size_t>(declaredEnd - type))
                           : std::string_view());

    // A refused IN literal still lets the rest of the list and the DEFAULT be
    // read; the last message stands.
    if (in != nullptr)
        ReadLiterals(column, in + Length(kIn));
    if (defaultAt != nullptr)
        ReadDefault(column, defaultAt + Length(kDefault));

    // Selectivity: SELECTIVITY, else DENSITY, else the IN list; a number that
    // is not above 0 (or gives no finite share) is passed over.
    const char* selectivity = std::strstr(type, kSelectivity);
    const char* density = std::strstr(type, kDensity);
    double share = 0.0;
    if (selectivity != nullptr) {
        const double x = ParseLeadingDouble(selectivity + Length(kSelectivity), typeEnd);
        if (x > 0.0)
            share = 100.0 / (x * rowCount_);
    }
    if (!(share > 0.0 && std::isfinite(share)) && density != nullptr) {
        const double x = ParseLeadingDouble(density + Length(kDensity), typeEnd);
        share = x > 0.0 ? 1.0 / x : 0.0;
    }
    if (!(share > 0.0 && std::isfinite(share)))
        share = column.inValues.empty() ? 0.0 : 1.0 / static_cast<double>(column.inValues.size());
    column.selectivity = share;

    if (error_.Failed())
        return false;
    columns_.push_back(std::move(column));
    LinkOverlaps();
    const OrvVtabColumn& added = columns_.back();
    if (added.defaultValue && added.inValues.empty())
        defaultCheckWidth_ = std::max(defaultCheckWidth_, added.Width());
    runningOffset_ += width;
    return true;
}

bool OrvVtabSpecReader::ReadLiterals(OrvVtabColumn& column, const char* list) {
    if (*list == ')')
        return true;
    bool accepted = true;
    const char* p = list;
    for (;;) {
        SqlParsedField literal(&p);
        RecordImage image(column.codec->Width());
        if (const Status s = column.codec->ToRecord(&literal, image.data()); s != status::Ok) {
            error_.Set(OrvStatusToSqlite(s), "%s: Invalid value in column %s valid values",
                       tableName_.c_str(), column.name.c_str());
            accepted = false;
        }
        column.inValues.push_back(std::move(image));
        while (InListRun(*p))
            ++p;
        if (*p == ')' || *p == '\0')
            return accepted;
    }
}

bool OrvVtabSpecReader::ReadDefault(OrvVtabColumn& column, const char* text) {
    const char* p = text;
    SqlParsedField literal(&p);
    RecordImage image(column.codec->Width());
    if (const Status s = column.codec->ToRecord(&literal, image.data()); s != status::Ok) {
        error_.Set(OrvStatusToSqlite(s), "%s: Invalid value in column %s default value",
                   tableName_.c_str(), column.name.c_str());
        return false;
    }
    column.defaultValue = std::move(image);
    return true;
}

// A column with an IN list or a DEFAULT is checked before the narrower
// columns declared just before it that lie within its bytes: walking back,
// each such column not linked yet links to it; the walk stops at a column
// that starts before it, ends after it or covers exactly its bytes.
void OrvVtabSpecReader::LinkOverlaps() {
    const int i = static_cast<int>(columns_.size()) - 1;
    const OrvVtabColumn& column = columns_[static_cast<std::size_t>(i)];
    if (column.inValues.empty() && !column.defaultValue)
        return;
    for (int j = i - 1; j >= 0; --j) {
        OrvVtabColumn& earlier = columns_[static_cast<std::size_t>(j)];
        if (earlier.offset < column.offset || earlier.End() > column.End() ||
            (earlier.offset == column.offset && earlier.Width() == column.Width()))
            break;
        if (earlier.overlapLink == -1)
            earlier.overlapLink = i;
    }
}

void OrvVtabSpecReader::Finish() {
    for (OrvVtabColumn& column : columns_) {
        for (const OrvVtabColumn& other : columns_) {
            if (other.defaultValue && column.offset < other.End() && other.offset < column.End())
                column.defaultShown = true;
        }
    }
}

} // namespace orv
