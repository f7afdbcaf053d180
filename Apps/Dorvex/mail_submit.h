// Sending one mail file of the Outbox: it is parsed, composed, submitted to
// the SMTP server of the settings through libcurl, and then moved by the
// outcome:
//   sent (200-299)            to Sent with its bare-name attachments, QZMail.Sent
//   failed for now (500-599)  stays in the Outbox to be offered again, QZMail.Failed
//   refused (400 and others)  to Unsent with its bare-name attachments, QZMail.Unsent
// A bare-name attachment is one named without folder (no ':', '/' or '\'): it
// lies in the Outbox beside its mail and goes where the mail goes.
//
// A transfer always ends: a stop of the daemon aborts it, and a stalled
// server is given up after g_mail_stall_seconds; both leave the mail for later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Longest folder-and-name path built for a move, in characters.
inline constexpr std::size_t kMailPathLimit = 1023;

// What is left of the message for libcurl to read.
struct MailUpload {
    std::string_view message;
    std::size_t position = 0;
};

// libcurl's read callback over a MailUpload: the message one line (up to and
// including its CR LF) per call, a line longer than the buffer (size * count
// bytes) in several calls; 0 at the end of the message, and for no buffer, no
// room or no source.
std::size_t read_mail_text(char* buffer, std::size_t size, std::size_t count, void* source);

// What happens to a mail file that cannot be moved at all.
enum class MailMoveGiveUp {
    Delete, // a sent mail: it must not be sent twice
    Keep,   // a refused mail: nothing was delivered, so it may stay
};

// Moves g_mail_outbox + name into folder (Windows form, ending in a separator)
// under its own name, or, while that name is taken, as "base (n).ext" with the
// next n. Another failure is retried with pauses of 75, 150, ... ms: once for
// the plain name, up to ten times for a numbered one. Then the failure is
// logged and the file deleted or kept as give_up says. True when moved.
bool move_mail_file(const std::string& folder, const std::string& name, MailMoveGiveUp give_up);

// The outcome class of a failed transfer from libcurl's result and the last
// SMTP reply code (0 when none): 500 when a later try may succeed, else 400.
int mail_transfer_status(int result, long reply);

// Seconds below one byte a second after which a transfer is ended (the time
// RFC 5321 gives a client for sending a block of data); libcurl measures the
// speed over a few seconds, so the end comes a little later. Tests lower it.
extern std::uint32_t g_mail_stall_seconds;

// Sends one mail file of the Outbox while the sender is started (otherwise the
// file is left alone): name in the Outbox, its last-write time (a UTC Windows
// file time) and its text (ending at its first zero byte). Holds g_mail_lock
// throughout, so that the sender is not stopped in the middle of a mail.
void send_mail_file(const std::string& name, std::uint64_t last_write_time, const char* text);
