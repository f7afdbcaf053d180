/*
 * Quotes one argument in a single pass, holding back backslashes until the next character shows
 * whether they must be doubled.
 */
#include "quote_argument.h"

void quote_argument(const std::string& argument, std::string& command_line) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        command_line += argument;
        return;
    }
    command_line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // With one backslash held, 1 * 2 + 1 = 3 are written before the quote.
            command_line.append(backslashes * 2 + 1, '\\');
        } else {
            command_line.append(backslashes, '\\');
        }
        command_line += c;
        backslashes = 0;
    }
    command_line.append(backslashes * 2, '\\');
    command_line += '"';
}
