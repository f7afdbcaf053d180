// A fixture for the mail sender with its folders below the test folder: the
// database open, the sender configured for a server URL and started, and the
// pauses of the move retries recorded instead of slept. A stalled transfer
// is given up after 30 seconds (a test may lower that).
#pragma once

#include "support/daemon_test_env.h"

#include <cstdint>
#include <string>
#include <vector>

class MailOutboxTest : public DaemonTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets the sender up from [QZMail] with this ServerUrl and the extra
    // lines, BasePath the folder Mail of the test folder and FileFilter
    // *.EML, and starts it (the folders are made). The events so far are
    // dropped.
    void Configure(const std::string& server_url, const std::string& extra = "");

    // Writes a file into the Outbox.
    void Drop(const std::string& name, const std::string& bytes);
    // Hands an Outbox file to send_mail_file as the request-folder loop does.
    void Send(const std::string& name);
    // Where a file of that name is: "Outbox", "Sent", "Unsent" or "gone".
    std::string Where(const std::string& name) const;
    // The status rows Sent, Unsent and Failed that hold a time (not 0).
    std::vector<std::string> RowsSet();

    // The messages of the events recorded so far.
    std::vector<std::string> Logged() const;

    std::string base_;                  // the Mail folder
    std::vector<std::uint32_t> sleeps_; // pauses asked for, in ms

private:
    std::uint32_t stall_seconds_ = 0;
};
