/*
 * Brings the data of an earlier mailer, kept in a folder below g_mail_root, into the daemon's own
 * setup. The three jobs are independent entry points that share only that root.
 * migrate_mail_settings copies two old settings into the daemon's INI file and reloads it.
 * find_last_old_mail hands the date lines of the old log to read_old_mail_date, which tries three
 * parsers on copies of one DateText cursor. repoint_print_parameters walks the company folders,
 * where RepointFile reads record by record, RepointField edits the buffer and just the edited
 * field goes back to disk.
 */
#include "old_mailer.h"

#include "daemon_config.h"
#include "event_log.h"
#include "mail_sender.h"
#include "mail_settings.h"
#include "orv/log/log_text.h"
#include "platform/file.h"
#include "platform/folder_listing.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"
#include "platform/text_case.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr char kOldSettings[] = "QZMail.ini";
// The longest server name and file extension taken from the old settings.
constexpr std::uint32_t kServerNameLength = 1015;
constexpr std::uint32_t kExtensionLength = 1020;
// The old mailer's log is read in pieces of at most this many characters: a
// longer line goes on in the next piece.
constexpr std::size_t kLogPiece = 999;

constexpr char kMailFolder[] = "QZMail\\";
constexpr char kOutboxFolder[] = "QZMail\\Outbox\\";
// The right-most record offset where "QZMail\" is looked for.
constexpr std::size_t kMailFolderLastOffset = 48;

// Any lstat error counts as absent. A symbolic link at the end of the path is not followed, so it
// counts as present even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(native_setting_path(path).c_str(), &st) == 0;
}

// A failed write is logged but not returned, so the caller carries on with its next setting.
void WriteSetting(const char* key, const std::string& value, const std::string& ini_path) {
    if (!platform::WriteProfileString("QZMail", key, value.c_str(), ini_path))
        log_error("QZMail: Could not write setting %s to \"%s\" with error %d", key,
                  orv::EscapeLogText(ini_path).c_str(), errno);
}

// Text scanning for the dates of the old mailer's log.
class DateText {
public:
    // Holds a view, so the characters must outlive the object. Copying the object copies the
    // position too, which lets each date form start from the same place.
    explicit DateText(std::string_view text) : text_(text) {}

    bool AtEnd() const { return at_ >= text_.size(); }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(text_[at_]))
            ++at_;
    }
    // The text up to the next blank, tab or one of the stops.
    std::string_view Word(const char* stops = "") {
        const std::size_t start = at_;
        // The stopping character stays unread and the word may be empty. With the stop "-",
        // "Jan-15" gives "Jan" and leaves the dash for Char.
        while (!AtEnd() && !IsBlank(text_[at_]) && std::strchr(stops, text_[at_]) == nullptr)
            ++at_;
        return text_.substr(start, at_ - start);
    }
    // One or more blanks or tabs.
    bool Blanks() {
        const std::size_t start = at_;
        SkipBlanks();
        return at_ > start;
    }
    bool Char(char c) {
        if (AtEnd() || text_[at_] != c)
            return false;
        ++at_;
        return true;
    }
    // A decimal number of at most nine digits.
    bool Number(int& value) {
        std::size_t digits = 0;
        value = 0;
        // The first character that is not a digit stays unread for the next step, so "12-Jan"
        // gives 12 and leaves "-Jan".
        while (!AtEnd() && text_[at_] >= '0' && text_[at_] <= '9' && digits < 10) {
            value = value * 10 + (text_[at_] - '0');
            ++at_;
            ++digits;
        }
        return digits > 0 && digits < 10;
    }
    // Hours, minutes and seconds as "h:m:s".
    bool Clock(std::tm& tm) {
        // Stops at the first part that does not fit, leaving earlier fields filled. Ranges are not
        // checked here.
        return Number(tm.tm_hour) && Char(':') && Number(tm.tm_min) && Char(':') &&
               Number(tm.tm_sec);
    }

private:
    static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The month (0 to 11) of a month name by its first three characters.
bool Month(std::string_view name, int& month) {
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Longer names match through their first three characters, so "January" gives 0; a shorter
    // text matches nothing.
    if (name.size() < 3)
        return false;
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (platform::equals_ignoring_case(name.substr(0, 3), kMonths[i])) {
            month = static_cast<int>(i);
            return true;
        }
    return false;
}

// The three forms of a date, each filling day, month name, year and clock.
bool MonthDayClockYear(DateText text, std::tm& tm, std::string_view& month) {
    // Word takes whatever stands there as the month. For "12 Jan 2015 10:11:12" it takes "12",
    // then Number fails on "J" and the next form gets its turn.
    month = text.Word();
    return text.Blanks() && text.Number(tm.tm_mday) && text.Blanks() && text.Clock(tm) &&
           text.Blanks() && text.Number(tm.tm_year);
}

bool DayMonthYearClock(DateText text, std::tm& tm, std::string_view& month) {
    if (!text.Number(tm.tm_mday) || !text.Blanks())
        return false;
    month = text.Word();
    return text.Blanks() && text.Number(tm.tm_year) && text.Blanks() && text.Clock(tm);
}

bool DashedDateClock(DateText text, std::tm& tm, std::string_view& month) {
    if (!text.Number(tm.tm_mday) || !text.Char('-'))
        return false;
    // The dash must be a stop here; otherwise Word would run on to the blank and take "Jan-15" as
    // the month.
    month = text.Word("-");
    return text.Char('-') && text.Number(tm.tm_year) && text.Blanks() && text.Clock(tm);
}

// The output path of one e-mail record, blanks at its end removed, fit for a
// log line.
std::string ShownPath(const char* field) {
    const std::string_view text(field, kPrintParametersPathSize);
    // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the shown
    // path is empty.
    return orv::EscapeLogText(text.substr(0, text.find_last_not_of(' ') + 1));
}

// One e-mail record's output path: re-pointed to the Outbox when it names the
// old mailer's folder. False when nothing changes.
bool RepointField(char* field, const std::string& shown, int number) {
    // Turns the record offset into a field offset: 48 - 30 = 18. The 14 characters of the Outbox
    // folder placed at 18 end exactly at 32, the field's size, so the replacement fits at every
    // position searched.
    const std::size_t last = kMailFolderLastOffset - kPrintParametersPathOffset;
    const std::size_t mail_folder_size = std::strlen(kMailFolder);
    const std::string_view path(field, kPrintParametersPathSize);
    std::size_t at = last + 1;
    // Searches from 18 down to 0, so the right-most match wins. Without a match the last decrement
    // wraps to the largest size_t, which the test after the loop recognises as above last.
    while (at-- > 0)
        if (platform::equals_ignoring_case(path.substr(at, mail_folder_size), kMailFolder))
            break;
    if (at > last) {
        log_message(kEventWarning,
                    "QZMail: Unable to verify output path in print parameters file \"%s\" email "
                    "record %d (\"%s\")",
                    shown.c_str(), number, ShownPath(field).c_str());
        return false;
    }
    const std::size_t outbox_size = std::strlen(kOutboxFolder);
    // A path that already names the Outbox is left alone, so running this again changes nothing.
    if (platform::equals_ignoring_case(path.substr(at, outbox_size), kOutboxFolder))
        return false;
    // Whatever followed the folder is dropped. "C:\SUITE\QZMail\AB" matches at 9, becomes
    // "C:\SUITE\QZMail\Outbox\" (23 characters) and gets 32 - 9 - 14 = 9 blanks.
    std::memcpy(field + at, kOutboxFolder, outbox_size);
    std::memset(field + at + outbox_size, ' ', kPrintParametersPathSize - at - outbox_size);
    return true;
}

// The e-mail records of one print parameters file.
void RepointFile(const std::string& windows_path) {
    const std::string shown = orv::EscapeLogText(windows_path);
    platform::File file;
    // Sharing both reads and writes lets other programs keep the file open during the work.
    const platform::WinError opened =
        file.Open(native_setting_path(windows_path), platform::AccessRead | platform::AccessWrite,
                  platform::ShareRead | platform::ShareWrite, platform::Disposition::OpenExisting);
    // A company folder without this file is normal and gets no message.
    if (opened == platform::winerr::FileNotFound)
        return;
    if (opened != platform::winerr::Success) {
        log_error("QZMail: Could not open print parameters file \"%s\" with error %d",
                  shown.c_str(), static_cast<int>(opened));
        return;
    }
    log_message(kEventInformation, "QZMail: Checking email records in print parameters file \"%s\"",
                shown.c_str());
    std::vector<char> record(kPrintParametersRecord);
    for (int number = 1;; ++number) {
        // Numbers start at 1 for the log, so record 2 starts at 6 + 1 * 1500 = 1506.
        const std::uint64_t offset =
            kPrintParametersHeader +
            static_cast<std::uint64_t>(number - 1) * kPrintParametersRecord;
        std::size_t done = 0;
        // The loop has no other end: it stops at the first record that cannot be read whole, so a
        // partial record at the end of the file is never changed.
        if (file.ReadAt(record.data(), record.size(), offset, done) != platform::winerr::Success ||
            done < record.size())
            break;
        if (record[kPrintParametersKindOffset] != 'E')
            continue;
        char* field = record.data() + kPrintParametersPathOffset;
        // Must be taken before RepointField, which overwrites the field in place; the log needs
        // both texts.
        const std::string old_text = ShownPath(field);
        if (!RepointField(field, shown, number))
            continue;
        const std::string new_text = ShownPath(field);
        // Only the field is written: the rest of the record may be changed by
        // a suite program at the same time.
        std::size_t written = 0;
        const platform::WinError error = file.WriteAt(field, kPrintParametersPathSize,
                                                      offset + kPrintParametersPathOffset, written);
        // A write that reports success but stores fewer bytes is also a failure, and is logged as
        // WriteFault because it carries no error code of its own.
        if (error == platform::winerr::Success && written == kPrintParametersPathSize)
            log_message_id(kEventInformation, kMailEventIdStored,
                           "QZMail: Changed print parameters file \"%s\" email record %d from "
                           "\"%s\" to \"%s\"",
                           shown.c_str(), number, old_text.c_str(), new_text.c_str());
        else
            log_error("QZMail: Could not change print parameters file \"%s\" email record %d "
                      "from \"%s\" to \"%s\" with error %d on write",
                      shown.c_str(), number, old_text.c_str(), new_text.c_str(),
                      static_cast<int>(error != platform::winerr::Success
                                           ? error
                                           : platform::winerr::WriteFault));
    }
}

} // namespace

void migrate_mail_settings(const std::string& ini_path) {
    if (!Exists(g_mail_root + "QZMail\\QZMail.exe"))
        return;
    // Set before the settings are looked at, so the state records the old mailer even when its
    // settings turn out to be incomplete.
    g_mail_state = kMailOldMailerFound;
    std::string old_settings = g_mail_root + kMailFolder + kOldSettings;
    old_settings = Exists(old_settings) ? native_setting_path(old_settings)
                                        : platform::windows_directory() + "/" + kOldSettings;
    const std::string server = platform::ProfileString("Config", "MailServerName", "",
                                                       kServerNameLength + 1, old_settings);
    const std::string extension =
        platform::ProfileString("Config", "FileExtension", "", kExtensionLength + 1, old_settings);
    // Both values are needed; with either one empty the daemon's INI file stays untouched.
    if (server.empty() || extension.empty())
        return;
    WriteSetting("ServerUrl", "smtp://" + server, ini_path);
    WriteSetting("BasePath", g_mail_root + "QZMail", ini_path);
    WriteSetting("FileFilter", "*." + extension, ini_path);
    // Has to follow the writes, since it reads the same INI file.
    read_mail_settings(ini_path);
}

bool read_old_mail_date(std::string_view line, std::int64_t& time) {
    DateText text(line);
    text.SkipBlanks();
    // Skips the day name unchecked, so "Mon," and "Monday" are equally fine.
    text.Word();
    text.SkipBlanks();
    std::tm tm{};
    std::string_view month_name;
    bool read = false;
    for (auto form : {&MonthDayClockYear, &DayMonthYearClock, &DashedDateClock}) {
        // A form that fails may have filled some fields already; clearing keeps them out of the
        // next attempt.
        tm = {};
        if ((read = form(text, tm, month_name)))
            break;
    }
    // The month name is checked only after a form has fitted; an unknown name rejects the date
    // without trying the remaining forms.
    if (!read || !Month(month_name, tm.tm_mon))
        return false;
    // tm_year counts from 1900: 2015 becomes 115, a two-digit 15 also becomes 115, and 95 stays 95
    // for 1995.
    if (tm.tm_year > 1900)
        tm.tm_year -= 1900;
    else if (tm.tm_year < 70)
        tm.tm_year += 100;
    // A negative value makes mktime work out itself whether daylight saving time applies on that
    // date.
    tm.tm_isdst = -1;
    const std::time_t converted = std::mktime(&tm);
    if (converted == static_cast<std::time_t>(-1))
        return false;
    // Reached only on success, so the caller's time keeps its value when the date is rejected.
    time = static_cast<std::int64_t>(converted);
    return true;
}

std::int64_t find_last_old_mail() {
    const std::string path = g_mail_root + "QZMail\\logfile.log";
    std::FILE* log = std::fopen(native_setting_path(path).c_str(), "re");
    if (log == nullptr)
        return 0;
    log_message(kEventInformation, "QZMail: Checking last sent email in file \"%s\"",
                orv::EscapeLogText(path).c_str());
    std::int64_t last = 0;
    std::array<char, kLogPiece + 1> piece{};
    // fgets keeps one place for the closing null, so a buffer of 1000 gives pieces of up to 999
    // characters.
    while (std::fgets(piece.data(), static_cast<int>(piece.size()), log) != nullptr) {
        const std::string_view line(piece.data());
        std::int64_t time = 0;
        if (platform::starts_with_ignoring_case(line, "Date: ") &&
            read_old_mail_date(line.substr(6), time))
            last = time;
    }
    std::fclose(log);
    return last;
}

void repoint_print_parameters() {
    std::vector<platform::FolderEntry> entries;
    if (platform::find_files(native_setting_folder(g_mail_root), "VOZe*", entries) !=
        platform::winerr::Success)
        return;
    for (const platform::FolderEntry& entry : entries) {
        const std::string_view digits = std::string_view(entry.name).substr(4);
        // The pattern also finds names such as "VOZe12old"; a character other than a digit after
        // the prefix rules the entry out.
        if (digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        RepointFile(g_mail_root + entry.name + "\\QZLD072.VQD");
    }
}
