/*
 * Turns a scan plan into text and back, with one operator table serving both directions. Encoding
 * writes the direction, then the lower and the upper entries, into memory from SQLite's allocator.
 * Decoding walks the text once from left to right with a reader that moves past each piece it
 * recognises, and accepts the plan only if nothing is left over.
 */
#include "orv/sql/orv_vtab_plan.h"

#include <cstring>
#include <string>

namespace orv {
namespace {

struct OperatorText {
    int op;
    const char* text;
};

// Two-character operators first, so that ">=" is not read as ">".
constexpr OperatorText kOperators[] = {
    {SQLITE_INDEX_CONSTRAINT_GE, ">="}, {SQLITE_INDEX_CONSTRAINT_LE, "<="},
    {SQLITE_INDEX_CONSTRAINT_EQ, "="},  {SQLITE_INDEX_CONSTRAINT_GT, ">"},
    {SQLITE_INDEX_CONSTRAINT_LT, "<"},
};

const char* TextOf(int op) {
    for (const OperatorText& o : kOperators)
        if (o.op == op)
            return o.text;
    // No operator in the table is spelled "?", so a plan holding any other operator encodes to
    // text that decoding rejects.
    return "?";
}

void AppendEntries(std::string& text, const char* name,
                   const std::vector<OrvVtabPlanEntry>& entries) {
    if (entries.empty())
        return;
    text += ' ';
    text += name;
    char separator = ' ';
    for (const OrvVtabPlanEntry& e : entries) {
        text += separator;
        separator = ',';
        text += 'c' + std::to_string(e.column) + '@' + std::to_string(e.keyOffset) + '+' +
                std::to_string(e.length) + TextOf(e.op) + 'a' + std::to_string(e.argument);
    }
}

class PlanReader {
public:
    explicit PlanReader(const char* text) : p_(text) {}

    // Moves on only after a full match, so a failed try leaves the place free for the next
    // alternative; strncmp stops at the terminator.
    bool Word(const char* word) {
        const std::size_t n = std::strlen(word);
        if (std::strncmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }
    bool Number(int& value) {
        if (*p_ < '0' || *p_ > '9')
            return false;
        long long v = 0;
        for (int digits = 0; *p_ >= '0' && *p_ <= '9'; ++p_, ++digits) {
            // A tenth digit fails the read, so the largest value is 999999999, which fits an int.
            if (digits == 9)
                return false;
            v = v * 10 + (*p_ - '0');
        }
        value = static_cast<int>(v);
        return true;
    }
    bool Operator(int& op) {
        for (const OperatorText& o : kOperators)
            if (Word(o.text)) {
                op = o.op;
                return true;
            }
        return false;
    }
    bool Entry(OrvVtabPlanEntry& e) {
        return Word("c") && Number(e.column) && Word("@") && Number(e.keyOffset) && Word("+") &&
               Number(e.length) && Operator(e.op) && Word("a") && Number(e.argument);
    }
    // " name entry,entry..." when the text goes on with it; true when absent.
    bool Entries(const char* name, std::vector<OrvVtabPlanEntry>& entries) {
        // The spaces on both sides match what AppendEntries writes. An absent list consumes
        // nothing, so lists in the wrong order are left over and fail the AtEnd check.
        const std::string start = std::string(" ") + name + " ";
        if (!Word(start.c_str()))
            return true;
        do {
            OrvVtabPlanEntry e;
            if (!Entry(e))
                return false;
            entries.push_back(e);
        } while (Word(","));
        return !entries.empty();
    }
    bool AtEnd() const { return *p_ == '\0'; }

private:
    const char* p_;
};

} // namespace

char* EncodeVtabPlan(const OrvVtabPlan& plan) {
    std::string text = plan.ascending ? "asc" : "desc";
    AppendEntries(text, "lower", plan.lower);
    AppendEntries(text, "upper", plan.upper);
    // One extra byte holds the terminator, which the memcpy copies along with the text.
    auto* copy = static_cast<char*>(sqlite3_malloc64(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool DecodeVtabPlan(const char* text, OrvVtabPlan& plan) {
    // Clears entries from an earlier decode; after a failure the plan may be partly filled.
    plan = OrvVtabPlan{};
    if (text == nullptr)
        return false;
    PlanReader reader(text);
    if (reader.Word("asc"))
        plan.ascending = true;
    else if (reader.Word("desc"))
        plan.ascending = false;
    else
        return false;
    return reader.Entries("lower", plan.lower) && reader.Entries("upper", plan.upper) &&
           reader.AtEnd();
}

} // namespace orv
