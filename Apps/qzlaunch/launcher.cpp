/*
 * Runs the launcher in one of two modes once the switches have been taken out of the argument
 * list. With -e the first remaining argument is started and the rest become its command line;
 * otherwise each argument is completed, resolved and opened or printed in turn until one fails. In
 * file mode the launcher reports failures through show_message, while in execute mode that is left
 * to the shell.
 */
#include "launcher.h"

#include "launch_target.h"
#include "quote_argument.h"
#include "switches.h"

#include "platform/message_box.h"
#include "platform/native_path.h"
#include "platform/shell_execute.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Indexes into the switch table. kSwitchCount gives the table its size, so it has to stay last.
enum SwitchIndex { kHelp, kPrint, kExecute, kWorkingFolder, kClass, kSwitchCount };

} // namespace

void show_message(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    platform::MessageBox(text, "QZLaunch", platform::MbOk);
}

void show_usage() {
    // The version is split into hundreds and remainder: 107 gives 1 and 07, shown as 1.07.
    show_message("QZLAUNCH version %1d.%02d\n"
                 "Launch files with the appropriate application\n"
                 "\n"
                 "Usage:\n"
                 "  qzlaunch [<switches>] {<file name> | <URL>}\n"
                 "\n"
                 "Switches:\n"
                 "  -h  Display this message\n"
                 "  -p  Use the print association\n"
                 "  -e  Execute application with command-line arguments\n"
                 "  -w  Set working directory (for use with -e)\n"
                 "  -x  Use file association for extension provided\n",
                 kLauncherVersion / 100, kLauncherVersion % 100);
}

int launcher_main(int argc, char** argv) {
    switch_entry table[kSwitchCount];
    table[kHelp].letter = 'h';
    table[kPrint].letter = 'p';
    table[kExecute].letter = 'e';
    table[kWorkingFolder].letter = 'w';
    table[kWorkingFolder].kind = SWITCH_TEXT;
    table[kClass].letter = 'x';
    table[kClass].kind = SWITCH_TEXT;
    // Bad switch values are not reported: such a switch simply has no value.
    parse_switches(table, kSwitchCount, argc, argv, 0);

    // Checked after parsing, when argc no longer counts switches and their values, so "-p" alone
    // also ends here.
    if (table[kHelp].seen || argc < 2) {
        show_usage();
        return 1;
    }

    int exit_code = 0;
    if (table[kExecute].seen) {
        std::string parameters;
        for (int i = 2; i < argc; ++i) {
            if (i > 2)
                parameters += ' ';
            quote_argument(argv[i], parameters);
        }
        std::string directory;
        if (table[kWorkingFolder].value != nullptr)
            directory = platform::native_path(table[kWorkingFolder].value)
                            .value_or(table[kWorkingFolder].value);
        launch_target target;
        // The name is not completed in this mode, so a program has to be given with its full file
        // name.
        resolve_target(target, argv[1]);
        // The shell shows its own message when this fails.
        if (open_target(target, nullptr, parameters, directory, platform::ShowNormal, false) != 0)
            exit_code = 2;
    } else {
        const std::string class_name = table[kClass].value != nullptr ? table[kClass].value : "";
        for (int i = 1; i < argc; ++i) {
            // A fresh target for each file, so that a class taken from one "name.ext::part" does
            // not carry over to the next.
            launch_target target;
            target.class_name = class_name;
            std::string name = complete_file_name(argv[i]);
            // URLs and missing files match nothing on disk. They go on as typed, and the shell
            // decides whether they can be opened.
            if (name.empty())
                name = argv[i];
            resolve_target(target, name);
            const int code = table[kPrint].seen ? open_for_print(target) : open_default(target);
            if (code != 0) {
                // Shows the argument as the user typed it, not the completed or resolved name.
                show_message("Not able to open %s with error %s\n", argv[i],
                             launch_error_text(code));
                exit_code = 2;
                break;
            }
        }
    }
    return exit_code;
}
