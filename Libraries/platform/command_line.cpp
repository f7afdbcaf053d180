/*
 * Walks the text once, character by character, collecting words as separate strings.
 * split_command_line reads the program word in its own simple loop, then passes the index where it
 * stopped to AppendArguments for the rest; split_arguments starts that same helper at index 0. A
 * quote left open is no error: the word runs to the end of the text.
 */
#include "platform/command_line.h"

namespace platform {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

void SkipBlanks(std::string_view text, std::size_t& i) {
    while (i < text.size() && IsBlank(text[i]))
        ++i;
}

// Reads arguments from text[i] to the end.
void AppendArguments(std::string_view text, std::size_t i, std::vector<std::string>& args) {
    for (;;) {
        SkipBlanks(text, i);
        if (i >= text.size())
            return;
        std::string arg;
        bool quoted = false;
        while (i < text.size()) {
            const char c = text[i];
            // The whole run is counted first, because its meaning depends on what follows. Three
            // backslashes and a quote give one backslash and a literal quote, consumed here; two
            // and a quote give one backslash and leave the quote to open or close a quoted part.
            if (c == '\\') {
                std::size_t count = 0;
                while (i < text.size() && text[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < text.size() && text[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // With an even count the quote is handled by the next round.
                } else {
                    arg.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && IsBlank(c))
                break;
            arg += c;
            ++i;
        }
        // Reached even when arg is empty, since the word may have consisted of quotes alone.
        args.push_back(std::move(arg));
    }
}

} // namespace

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    SkipBlanks(line, i);
    if (i >= line.size())
        return args;
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && IsBlank(c))
            break;
        else
            program += c;
    }
    args.push_back(std::move(program));
    AppendArguments(line, i, args);
    return args;
}

std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> args;
    AppendArguments(text, 0, args);
    return args;
}

} // namespace platform
