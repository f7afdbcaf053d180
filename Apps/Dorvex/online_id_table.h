// COnlineIdTable: the online ids of the site's companies, read from the system
// file of each company folder VOZe<n> (n = 1, 2, ...) below one folder. The
// hub connection authenticates every company with its online id and
// credential; the web request handler maps an online id in a request's path
// to its company.
//
// One table exists per process, in the service object. The first load runs
// before other threads start; a later one (after the hub refused its
// credentials) runs while workers look ids up. One lock guards both maps: a
// load holds it from emptying them to the end of its scan, and every lookup
// and walk holds it while it reads. The credentials are kept only here; they
// are never stored elsewhere or logged.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class COnlineIdTable {
public:
    struct Company {
        int online_id = 0;
        std::string credential; // 8 bytes, as the system file holds them
    };

    // Company folders tried at most; the scan ends earlier after this many
    // folders in a row without a system file.
    static constexpr int kMaxCompanies = 63;
    static constexpr int kMissesThatEndTheScan = 4;
    // Attempts to open a system file that exists but cannot be opened.
    static constexpr int kOpenAttempts = 5;

    // The folder that holds the company folders, with its trailing separator
    // (Windows form, as BrowserPath gives it).
    void set_folder(const std::string& folder);
    std::string folder() const;

    // Empties both maps and reads the online ids again. A missing company
    // folder or system file is no error. Failing to open a system file (after
    // kOpenAttempts attempts), to seek in it or to read its record logs an
    // error naming the path and ends the scan; what was read before stays.
    // A company without an online id, or with one that a lower company holds,
    // is left out without a message.
    void load_online_ids();

    // The company that holds the online id, or nullopt.
    std::optional<int> company_of(int online_id) const;

    // Calls visit for every company with an online id, in ascending company
    // number, under the table's lock (visit must not call back into the table).
    void for_each_company(const std::function<void(int company, int online_id,
                                                   const std::string& credential)>& visit) const;

private:
    mutable std::mutex lock_;
    std::map<int, Company> companies_;
    std::map<int, int> online_ids_; // online id -> company
    std::string folder_;
};
