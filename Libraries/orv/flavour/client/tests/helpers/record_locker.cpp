// A second client process for the tests: it opens one record file through
// the client library (local or on a server, as the path and orv.ini say) and
// takes and gives back record locks on the test's command. One command per
// line on standard input, one reply line on standard output, the first number
// an ORV status:
//   openmode <n>    the process open mode for files opened from now on
//   open <path>     opens the file for the helper's one handle
//   lock <key>      exact read on key 0 with a lock that fails at once when taken
//   unlock          gives the held lock back
//   close           closes the file
//   quit            -> "0 bye", then the program ends
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"
#include "orv/page/settings.h"

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

int main() {
    orv::OrvInit();
    orv::Cihandle handle;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        unsigned s = 1;
        if (command == "openmode") {
            orv::SetProcessOpenMode(std::stoi(argument));
            s = 0;
        } else if (command == "open") {
            s = handle.Open(argument, 3, nullptr, nullptr, nullptr, nullptr);
        } else if (command == "lock") {
            std::uint8_t record[512];
            std::uint16_t length = 0;
            s = handle.ReadByKey(0, reinterpret_cast<const std::uint8_t*>(argument.data()),
                                 static_cast<std::uint16_t>(argument.size()), record,
                                 sizeof record, &length, 2, 1);
        } else if (command == "unlock") {
            s = handle.Unlock();
        } else if (command == "close") {
            s = handle.Close();
        } else if (command == "quit") {
            std::cout << "0 bye" << std::endl;
            break;
        }
        std::cout << s << std::endl;
    }
    handle.Close();
    orv::OrvExit();
    return 0;
}
