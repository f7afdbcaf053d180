// Moving an installation from the suite's older stand-alone mailer to the
// daemon's mail sender. The old mailer lives in the folder QZMail below the
// suite root (g_mail_root): its program QZMail.exe, its settings QZMail.ini
// (section Config: MailServerName, FileExtension) and its log logfile.log.
// Its files are only read.
//
// The companies' print parameters files (suite root, company folder
// "VOZe<digits>", file QZLD072.VQD) tell the suite's programs where to write
// their mail files: a 6-byte header, then records of 1500 bytes; a record
// whose byte 792 is 'E' is an e-mail record, and its output path is the 32
// bytes at offset 30, padded with blanks. The re-pointing changes only those
// 32 bytes of an e-mail record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Print parameters file layout.
inline constexpr std::size_t kPrintParametersHeader = 6;
inline constexpr std::size_t kPrintParametersRecord = 1500;
inline constexpr std::size_t kPrintParametersPathOffset = 30;
inline constexpr std::size_t kPrintParametersPathSize = 32;
inline constexpr std::size_t kPrintParametersKindOffset = 792;

// When the old mailer's program is installed, the state becomes 1 and, when
// its settings name a server and a file extension, they are written to
// section QZMail of the daemon's INI file as ServerUrl "smtp://" + server,
// BasePath suite root + "QZMail" and FileFilter "*." + extension, and the
// settings are read again. Its settings come from QZMail.ini beside it, or
// from QZMail.ini in the Windows folder when there is none there.
void migrate_mail_settings(const std::string& ini_path);

// The time (seconds since 1970) of the last mail in the old mailer's log: the
// last line starting "Date: " (any case) that holds a readable date, taken as
// local time; 0 when there is no log or no such line.
std::int64_t find_last_old_mail();

// The date of one log line's text after "Date: ": a word (the day name) and
// then one of "Jan 12 10:11:12 2015", "12 Jan 2015 10:11:12 GMT" or
// "12-Jan-15 10:11:12 GMT" (month names in any case, the rest of the line
// ignored), as local time. False when the text is in none of the forms or
// the time cannot be converted.
bool read_old_mail_date(std::string_view text, std::int64_t& time);

// Points the e-mail records of every company's print parameters file from the
// old mailer's folder to the Outbox: "QZMail\" in the output path (the right-
// most one that starts at offset 30 to 48 of the record) becomes
// "QZMail\Outbox\" and the rest of the field blanks. Every change and failure
// is logged; nothing stops the work.
void repoint_print_parameters();
