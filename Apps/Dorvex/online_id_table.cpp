/*
 * Keeps two maps filled from numbered company folders: one by company for walking, one by online
 * id for lookups. A load adds to both together, so each id leads to one company and back. Changing
 * the folder affects only the next load.
 */
#include "online_id_table.h"

#include "event_log.h"
#include "system_file.h"

void COnlineIdTable::set_folder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    folder_ = folder;
}

std::string COnlineIdTable::folder() const {
    std::lock_guard<std::mutex> guard(lock_);
    return folder_;
}

void COnlineIdTable::load_online_ids() {
    std::lock_guard<std::mutex> guard(lock_);
    companies_.clear();
    online_ids_.clear();
    int misses = 0;
    // With folders 1 and 2 present and 3 to 6 missing, the fourth miss ends the scan, so a folder
    // 7 is not found.
    for (int n = 1; n <= kMaxCompanies && misses < kMissesThatEndTheScan; ++n) {
        const std::string path = folder_ + "VOZe" + std::to_string(n) + "\\" + kSystemFileName;
        const SystemFileRead read = read_online_id_record(path, kOpenAttempts);
        if (read.missing()) {
            ++misses;
            continue;
        }
        if (!read.ok()) {
            log_error("Online IDs: Could not %s system file \"%s\" with error %d", read.step_name(),
                      path.c_str(), static_cast<int>(read.error));
            return;
        }
        misses = 0;
        const int id = read.record.online_id;
        // Companies are scanned in ascending order, so the lowest one keeps a shared id.
        if (id <= 0 || online_ids_.count(id) != 0)
            continue;
        companies_[n] = Company{id, read.record.credential};
        online_ids_[id] = n;
    }
}

std::optional<int> COnlineIdTable::company_of(int online_id) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = online_ids_.find(online_id);
    if (found == online_ids_.end())
        return std::nullopt;
    return found->second;
}

void COnlineIdTable::for_each_company(
    const std::function<void(int company, int online_id, const std::string& credential)>& visit)
    const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [company, entry] : companies_)
        visit(company, entry.online_id, entry.credential);
}
