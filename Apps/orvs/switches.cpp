/*
 * Works on the argument vector in place: one backward pass fills the caller's table, a forward
 * pass sets environment variables, and a last step closes the gaps. Both passes only mark what
 * they consume, so indexes stay valid until the end. Values are pointers into the argument
 * strings, which must outlive the table's use. Because setenv changes the whole process, call this
 * before other threads read the environment.
 */
#include "switches.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Longer names and values are cut to these lengths, not refused.
constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kMaxValueLength = 1023;

// A lone "-" counts as a switch with letter NUL, and "-5" as the switch '5'; a negative number
// reaches switch n when attached, as in "-n-5".
bool is_switch(const char* arg) {
    if (arg[0] == '-')
        return true;
    if (arg[0] != '/')
        return false;
    // "/x" is a switch, "/usr/bin" or an existing "/x" is a path.
    if (std::strchr(arg + 1, '/') != nullptr)
        return false;
    struct stat st;
    // Any failure of stat counts as no such path. A lone "/" names the root folder and so stays an
    // argument.
    return ::stat(arg, &st) != 0;
}

bool letters_match(const switch_entry& entry, unsigned char letter) {
    if (entry.case_sensitive)
        return entry.letter == letter;
    return std::toupper(entry.letter) == std::toupper(letter);
}

// Checks the characters only and knows no exponent: "-12.5" passes, "1e5" does not. An empty
// string fails on its first character, before the loop could step past the NUL.
bool is_number(const char* value) {
    const char first = value[0];
    if (!(first == '-' || first == '+' || first == '.' ||
          std::isdigit(static_cast<unsigned char>(first))))
        return false;
    for (const char* p = value + 1; *p != '\0'; ++p)
        if (!(*p == '.' || std::isdigit(static_cast<unsigned char>(*p))))
            return false;
    return true;
}

bool valid_name(const std::string& name) {
    if (name.empty())
        return false;
    const auto first = static_cast<unsigned char>(name[0]);
    if (!(first == '_' || std::isalpha(first)))
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '_' || u == '-' || std::isalnum(u)))
            return false;
    }
    return true;
}

} // namespace

bool parse_switches(switch_entry* table, int count, int& argc, char** argv, int mode) {
    if (argc <= 1)
        return false;
    std::vector<bool> removed(static_cast<std::size_t>(argc), false);

    // Pass 1, backwards, so that a switch's value argument has been looked at
    // (and dropped, when it was itself a switch) before the switch takes it.
    for (int i = argc - 1; i >= 1; --i) {
        char* arg = argv[i];
        if (arg == nullptr || !is_switch(arg))
            continue;
        const auto letter = static_cast<unsigned char>(arg[1]);
        switch_entry* entry = nullptr;
        // The first matching entry wins, so table order decides when two entries accept the same
        // letter.
        for (int e = 0; e < count; ++e) {
            if (letters_match(table[e], letter)) {
                entry = &table[e];
                break;
            }
        }
        if (entry == nullptr) {
            if ((mode & SWITCH_KEEP_UNKNOWN) == 0)
                removed[i] = true;
            continue;
        }
        // Since the walk is backwards, the leftmost value is stored last: "-p 1 -p 2" leaves "1"
        // and sets the repeated bit.
        if (entry->seen)
            entry->error |= SWITCH_ERR_REPEATED;
        entry->seen = 1;
        if (entry->kind != SWITCH_FLAG) {
            bool have_value = false;
            // The letter is tested first because for a lone "-" arg[2] would lie past the end of
            // the string.
            if (letter != '\0' && arg[2] != '\0') {
                entry->value = arg + 2;
                have_value = true;
            } else if (i + 1 < argc && !removed[i + 1]) {
                entry->value = argv[i + 1];
                removed[i + 1] = true;
                have_value = true;
            } else if (entry->kind == SWITCH_TEXT || entry->kind == SWITCH_NUMBER) {
                entry->error |= SWITCH_ERR_MISSING;
            }
            if (have_value && entry->kind == SWITCH_NUMBER &&
                (entry->error & SWITCH_ERR_MISSING) == 0 && !is_number(entry->value))
                entry->error |= SWITCH_ERR_NOT_NUMBER;
        }
        removed[i] = true;
    }

    // Pass 2: NAME=VALUE assignments at the front of what is left.
    for (int i = 1; i < argc; ++i) {
        if (removed[i])
            continue;
        const char* arg = argv[i];
        const char* eq = std::strchr(arg, '=');
        // The first leftover that is no assignment ends the pass: "A=1 file B=2" sets only A and
        // keeps the other two.
        if (eq == nullptr)
            break;
        std::string name(arg, static_cast<std::size_t>(eq - arg));
        if (name.size() > kMaxNameLength)
            name.resize(kMaxNameLength);
        if (!valid_name(name))
            break;
        // "NAME=" sets an empty value, and a variable that already exists is overwritten.
        std::string value(eq + 1);
        if (value.size() > kMaxValueLength)
            value.resize(kMaxValueLength);
        ::setenv(name.c_str(), value.c_str(), 1);
        removed[i] = true;
    }

    // Close the gaps.
    int kept = 1;
    // kept never runs ahead of i, so no entry is overwritten before it has been moved.
    for (int i = 1; i < argc; ++i)
        if (!removed[i])
            argv[kept++] = argv[i];
    // Runs up to the old argc: with argc 5 and kept 3, slots 3, 4 and 5 become null.
    for (int i = kept; i <= argc; ++i)
        argv[i] = nullptr;
    argc = kept;

    // Error bits are not cleared on entry, so the table must come in with seen and error at zero.
    for (int e = 0; e < count; ++e)
        if (table[e].error != 0)
            return true;
    return false;
}
