// A second process for the tests that holds a write transaction open on an
// SQLite database. One command a line on standard input, one reply line each:
//
//   write <path> <sql>   opens the database, begins an immediate transaction
//                        and runs the SQL in it without committing -> "ok" or
//                        "error <message>"
//   quit                 -> "bye"; the transaction is rolled back
#include <sqlite3.h>

#include <iostream>
#include <sstream>
#include <string>

int main() {
    sqlite3* db = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") {
            std::cout << "bye" << std::endl;
            break;
        }
        if (command == "write" && db == nullptr) {
            std::string path;
            words >> path;
            std::string sql;
            std::getline(words, sql);
            char* message = nullptr;
            if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, &message) != SQLITE_OK ||
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
                std::cout << "error " << (message ? message : sqlite3_errmsg(db)) << std::endl;
                sqlite3_free(message);
            } else {
                std::cout << "ok" << std::endl;
            }
            continue;
        }
        std::cout << "? " << line << std::endl;
    }
    sqlite3_close(db);
    return 0;
}
