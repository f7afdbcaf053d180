// What a statement's column gives through a text field, for comparing rows.
#pragma once

#include "orv/field/orv_field.h"
#include "orv/sql/orv_database.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace qztest {

// The column `index` of the current row through a text field of 64 bytes,
// trailing blanks cut off; "<null>" for a NULL column (zero bytes) and
// "<failed>" when the field refuses the column.
inline std::string ColumnText(orv::COrvStatement& statement, int index) {
    std::uint8_t buffer[64];
    if (statement.GetColumn(index, orv::OrvTextField(sizeof buffer), buffer) != 0)
        return "<failed>";
    if (std::all_of(std::begin(buffer), std::end(buffer), [](std::uint8_t b) { return b == 0; }))
        return "<null>";
    std::string text(reinterpret_cast<char*>(buffer), sizeof buffer);
    return text.erase(text.find_last_not_of(' ') + 1);
}

} // namespace qztest
