// The mail sender's status rows in dx_config of Dorvex.db: QZMail.Active (the
// last confirmation that the sender may run), QZMail.Sent (the last mail the
// SMTP server accepted), QZMail.Unsent (the last mail moved to Unsent) and
// QZMail.Failed (the last mail left in the Outbox after a transient failure).
// Each value is the integer 0 (never) or a UTC time as SQLite's datetime text.
// Without a database nothing is read or written.
#pragma once

#include <cstdint>

// Creates the four rows with the value 0 where they are missing.
void create_mail_status_rows();

// The time of row QZMail.<name> ("Active", "Sent", "Unsent" or "Failed") in
// seconds since 1970; -1 when there is no database, no row, or an error. A row
// that holds 0 reads as -210866760000 (SQLite takes a bare number for a Julian
// day): every value of 0 or below means never.
std::int64_t read_mail_status_time(const char* name);

// Sets row QZMail.<name>: -1 to now, 0 to 0, any other value to that time in
// seconds since 1970.
void write_mail_status_time(const char* name, std::int64_t time);

// Whether QZMail.Active holds a time within the last seven days. False without
// a database, and after a failure (which is logged).
bool mail_active_recently();
